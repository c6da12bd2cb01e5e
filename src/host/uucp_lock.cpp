#include "host/uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarsel::host {
namespace {

std::string FileNameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The holder's program name, from /proc; "" when it cannot be read.
std::string ProgramName(pid_t pid) {
  std::string comm;
  if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f)) comm = buf;
    std::fclose(f);
  }
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
  return comm;
}

std::string HeldBy(const std::string& device, pid_t pid, const std::string& lockPath) {
  std::string who = ProgramName(pid);
  return device + " is in use by " + (who.empty() ? "another program" : who) + " (PID " + std::to_string(pid) +
         ", lock file " + lockPath + "); close that program first";
}

// Writes our lock as a new file and links it into place: the name appears whole or not at all,
// and never over a lock that appeared meanwhile. 0, or the errno of the failure (EEXIST: taken).
int CreateLock(const std::string& dir, const std::string& path) {
  std::string temp = dir + "/.tarsel-lock." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd < 0) return errno;
  char text[16];
  int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
  bool written = write(fd, text, static_cast<size_t>(n)) == n;
  int err = written ? 0 : errno ? errno : EIO;
  close(fd);
  if (written && link(temp.c_str(), path.c_str()) != 0) err = errno;
  unlink(temp.c_str());
  return err;
}

}  // namespace

std::string UucpLockDir() {
  const char* d = std::getenv("TARSEL_LOCK_DIR");
  return d && *d ? d : "/run/lock";
}

std::vector<std::string> UucpLockNames(const std::string& device) {
  std::vector<std::string> names = {"LCK.." + FileNameOf(device)};
  if (char* real = realpath(device.c_str(), nullptr)) {
    std::string resolved = "LCK.." + FileNameOf(real);
    std::free(real);
    if (resolved != names[0]) names.push_back(resolved);
  }
  return names;
}

pid_t ReadUucpLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  // Ten ASCII digits (minicom and most), or the old binary form: one 4-byte int.
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  if (end != buf && pid > 0 && pid <= INT_MAX) return static_cast<pid_t>(pid);
  if (n == 4) {
    int32_t binary = 0;
    std::memcpy(&binary, buf, sizeof binary);
    if (binary > 0) return binary;
  }
  return 0;
}

bool UucpLock::Take(const std::string& device, std::string& error) {
  Release();
  const std::string dir = UucpLockDir();
  std::vector<std::string> names = UucpLockNames(device);
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    pid_t holder = ReadUucpLock(path);
    if (holder != getpid() && Alive(holder)) {
      error = HeldBy(device, holder, path);
      return false;
    }
  }
  // Ours goes under the device's own name: what another program that resolves the path finds.
  const std::string path = dir + "/" + names.back();
  for (int attempt = 0; attempt < 3; ++attempt) {
    int err = CreateLock(dir, path);
    if (err == 0) {
      path_ = path;
      return true;
    }
    if (err != EEXIST) return true;  // no lock directory we may write: go on without a lock file
    pid_t holder = ReadUucpLock(path);
    if (holder == getpid()) return true;  // another line of ours: that one removes it
    if (Alive(holder)) {
      error = HeldBy(device, holder, path);
      return false;
    }
    unlink(path.c_str());  // stale: its process is gone (or it names none)
  }
  return true;
}

void UucpLock::Release() {
  if (path_.empty()) return;
  if (ReadUucpLock(path_) == getpid()) unlink(path_.c_str());
  path_.clear();
}

}  // namespace tarsel::host
