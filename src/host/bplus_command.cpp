#include "host/bplus_command.h"

#include <sys/stat.h>

#include <filesystem>

#include "host/host_session.h"
#include "host/protocol_names.h"

namespace tarsel::host {

namespace {

// The server runs in the receive directory, so an offered file is named to it as seen from there:
// the shorter of its path relative to that directory and its absolute path.
std::string FromDir(const std::string& file, const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec).lexically_normal();
  if (ec) return file;
  fs::path relative = absolute.lexically_relative(fs::absolute(dir, ec).lexically_normal());
  if (ec || relative.empty() || relative.string().size() > absolute.string().size()) return absolute.string();
  return relative.string();
}

}  // namespace

std::string CheckBPlusOptions(const BPlusOptions& o) {
  if (!o.files.empty())
    if (std::string e = CheckSendFiles(o.files); !e.empty()) return e;
  struct stat st;
  if (stat(o.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "no such directory: " + o.dir;
  for (const std::string& f : o.files)
    if (FromDir(f, o.dir).size() > kMaxBPlusPath)
      return "path longer than " + std::to_string(kMaxBPlusPath) + " bytes as seen from " + o.dir +
             " (the B+ name buffer): " + f;
  return "";
}

int RunBPlus(const BPlusOptions& o) {
  HostSessionConfig c;
  c.protocol = kProtocolBPlus;
  // The server needs a direction to start an engine; for B+ it plays no part (bplusBoth decides).
  c.direction = kDirectionReceive;
  c.bplusBoth = true;
  c.windowMode = o.windowMode;
  for (const std::string& f : o.files) c.sendFiles.push_back(FromDir(f, o.dir));
  c.existing = o.existing;
  c.destDir = o.dir;
  return RunLineSession(o, c, o.dir);
}

}  // namespace tarsel::host
