/*
 * Gives a file with a long path a short one by opening it and placing a symlink to its /proc fd
 * entry in a temporary directory. The directory is reused between calls, while a returned path
 * works only until the next call or destruction, because it resolves through the descriptor held
 * here.
 */
#include "host/send_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarsel::host {

SendLinks::~SendLinks() {
  Release();
  if (!dir_.empty()) rmdir(dir_.c_str());
}

void SendLinks::Release() {
  if (!link_.empty()) unlink(link_.c_str());
  link_.clear();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string SendLinks::ShortPath(const std::string& path, size_t room, std::string& error) {
  Release();
  size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (dir_.empty()) {
    char tmpl[] = "/tmp/tarsel-send-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error = std::string("cannot make a directory in /tmp for a long path: ") + std::strerror(errno);
      return "";
    }
    dir_ = tmpl;
  }
  const std::string link = dir_ + "/" + base;
  // A path ending in '/' has no base name. The directory takes 23 bytes and its slash one, so a
  // room of 191 leaves 167.
  if (base.empty() || link.size() > room) {
    error = "file name longer than " + std::to_string(room - (dir_.size() + 1)) + " bytes: " + base.substr(0, 40) + "...";
    return "";
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path.substr(0, 60) + "...: " + std::strerror(errno);
    return "";
  }
  const std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  if (symlink(target.c_str(), link.c_str()) != 0) {
    error = std::string("cannot make a short path for ") + base + ": " + std::strerror(errno);
    close(fd);
    return "";
  }
  fd_ = fd;
  link_ = link;
  return link;
}

}  // namespace tarsel::host
