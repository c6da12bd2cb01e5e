/*
 * Vets what a command line asks to send or receive, answering with an empty text to go on or a
 * message for the first problem met. The send checks look at the file count and at the files
 * themselves, opening them in turn; the receive checks split a given name and probe the
 * destination. CheckReceiveName may replace dir, so CheckReceiveDir has to run after it to test
 * the resulting directory.
 */
#include "host/usage_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/protocol_names.h"
#include "platform/protocols.h"

namespace tarsel::host {

std::string CheckSendCount(uint16_t protocol, const std::vector<std::string>& files) {
  if (TraitsOf(protocol).oneFilePerSession && files.size() > 1)
    return std::string(TraitsOf(protocol).cliName) + " sends one file per session (the receiver takes one): " +
           "use -p ymodem or -p zmodem to send several";
  return "";
}

std::string CheckReceiveName(uint16_t protocol, const std::string& name, bool dirGiven, std::string& dir,
                             std::string& base) {
  // Cleared first, so a return without a name or with an error leaves base empty.
  base.clear();
  if (name.empty()) return "";
  if (TraitsOf(protocol).announcesNames)
    return "a file name is only taken by an XModem receive (" + std::string(TraitsOf(protocol).cliName) +
           " stores the names the sender gives; -d chooses the directory): " + name;
  size_t slash = name.find_last_of('/');
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  if (file.empty() || file == "." || file == "..") return "not a file name: " + name;
  // out/a.bin gives dir out and base a.bin. For /a.bin the part before the slash is empty, so the
  // root is named outright.
  if (slash != std::string::npos) {
    if (dirGiven) return "give the directory either with -d or in the file name, not both: " + name;
    dir = slash == 0 ? "/" : name.substr(0, slash);
  }
  base = file;
  return "";
}

std::string CheckReceiveDir(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return "cannot use " + dir + " for received files: " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "cannot use " + dir + " for received files: " + std::strerror(ENOTDIR);
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return "";
  }
  // Saved at once, since access() below may overwrite errno.
  int err = errno;
  // A file system without unnamed files: the permission check has to do.
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
    // Adding a name to a directory takes both write and search permission.
    if (access(dir.c_str(), W_OK | X_OK) == 0) return "";
    err = errno;
  }
  return "cannot write to " + dir + ": " + std::strerror(err);
}

std::string NoDisplayNote(uint16_t windowMode, const char* display) {
  if (windowMode == 0 || (display && *display)) return "";
  return "no display (DISPLAY is not set): the server's progress window cannot show; progress stays here";
}

std::string CheckSendFiles(const std::vector<std::string>& files) {
  if (files.empty()) return "no file to send";
  for (const std::string& f : files) {
    // Only the base name goes on the wire; a longer path goes to the server as a short stand-in
    // (SendLinks), which needs room for the name.
    size_t slash = f.find_last_of('/');
    size_t base = slash == std::string::npos ? f.size() : f.size() - slash - 1;
    if (f.size() > kMaxSendPath && base > kMaxSendLinkedName)
      return "file name longer than " + std::to_string(kMaxSendLinkedName) + " bytes: " + f.substr(slash + 1, 40) + "...";
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + f + ": " + std::strerror(errno);
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) return f + " is not a regular file";
  }
  return "";
}

}  // namespace tarsel::host
