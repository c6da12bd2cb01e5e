#include "host/receive_policy.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_names.h"

namespace tarsel::host {
namespace {

// Existence as the engine would meet it: lstat, so a dangling symlink counts as taken too.
bool Exists(const std::string& dir, const std::string& name) {
  struct stat st;
  std::string p = dir.empty() ? name : dir + "/" + name;
  return lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

bool IsRegularFile(const std::string& dir, const std::string& name) {
  struct stat st;
  std::string p = dir.empty() ? name : dir + "/" + name;
  return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t SizeOf(const std::string& dir, const std::string& name) {
  struct stat st;
  std::string p = dir.empty() ? name : dir + "/" + name;
  return lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

constexpr int kMaxRenameNumber = 9999;

}  // namespace

std::optional<ExistingPolicy> ParseExistingPolicy(std::string_view text) {
  if (text == "rename") return ExistingPolicy::kRename;
  if (text == "overwrite") return ExistingPolicy::kOverwrite;
  if (text == "resume") return ExistingPolicy::kResume;
  if (text == "refuse") return ExistingPolicy::kRefuse;
  return std::nullopt;
}

const char* ExistingPolicyName(ExistingPolicy p) {
  switch (p) {
    case ExistingPolicy::kRename: return "rename";
    case ExistingPolicy::kOverwrite: return "overwrite";
    case ExistingPolicy::kResume: return "resume";
    case ExistingPolicy::kRefuse: return "refuse";
  }
  return "?";
}

std::string SanitiseName(std::string_view announced) {
  size_t from = 0;
  for (size_t i = 0; i < announced.size(); ++i)
    if (announced[i] == '/' || announced[i] == '\\' || announced[i] == ':') from = i + 1;
  // Leading dots would hide the file (or name "." and ".."), a leading dash makes it an option to
  // the next command it is given to. Spaces and letters of any script are the sender's name.
  while (from < announced.size() && (announced[from] == '.' || announced[from] == '-')) ++from;
  std::string name(announced.substr(from));
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  if (name.empty()) name = "UNTITLED";
  return name;
}

PolicyDecision DecideReceivePath(const std::string& dir, std::string_view announced, ExistingPolicy policy,
                                 size_t maxLength, bool resumeCapable, std::optional<uint64_t> announcedLength) {
  PolicyDecision d;
  std::string name = FitFileName(SanitiseName(announced), maxLength);
  if (name.empty()) {  // a buffer too small for any name
    d.note = "no room for a name";
    return d;
  }
  if (name != announced) d.note = "stored as " + name;
  d.existed = Exists(dir, name);
  if (!d.existed) {
    d.path = name;
    return d;
  }
  switch (policy) {
    case ExistingPolicy::kRefuse:
      d.note = name + " exists: refused";
      return d;
    case ExistingPolicy::kResume:
      if (resumeCapable && IsRegularFile(dir, name) && !(announcedLength && SizeOf(dir, name) >= *announcedLength)) {
        d.path = name;
        d.resume = true;
        d.note = name + " exists: resuming";
        return d;
      }
      break;  // as kRename
    case ExistingPolicy::kOverwrite:
      // Received beside the old file under a name of its own, which the host renames over the old
      // one once the file is complete: a transfer that fails leaves the old file whole.
      if (IsRegularFile(dir, name)) {
        for (int n = 1; n <= kMaxRenameNumber; ++n) {
          std::string suffix = ".part";
          if (n > 1) suffix += std::to_string(n);
          if (suffix.size() >= maxLength) break;
          std::string temp = FitFileName(name, maxLength - suffix.size()) + suffix;
          if (!Exists(dir, temp)) {
            d.path = temp;
            d.replaces = name;
            d.note = name + " exists: received as " + temp + ", to replace it when complete";
            return d;
          }
        }
      }
      break;  // not a regular file, or no free name: never touch it, pick a new name
    case ExistingPolicy::kRename: break;
  }
  for (int n = 1; n <= kMaxRenameNumber; ++n) {
    std::string suffix = '.' + std::to_string(n);
    if (suffix.size() >= maxLength) break;
    std::string candidate = FitFileName(name, maxLength - suffix.size()) + suffix;
    if (!Exists(dir, candidate)) {
      d.path = candidate;
      d.note = name + " exists: stored as " + candidate;
      return d;
    }
  }
  d.note = name + " exists and no free new name was found: refused";
  return d;
}

std::string WhyReceiveFailed(const std::string& dir, const std::string& path) {
  if (path.empty()) return "";
  std::string p = dir.empty() || path.front() == '/' ? path : dir + "/" + path;
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) {
    // Never created: creating it now shows why (and the probe is removed at once).
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    unlink(p.c_str());
    return "";
  }
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(st.st_size) >= limit.rlim_cur)
    return std::strerror(EFBIG);
  struct statvfs fs;
  if (statvfs(p.c_str(), &fs) == 0 && fs.f_bavail == 0) return std::strerror(ENOSPC);
  return "";
}

}  // namespace tarsel::host
