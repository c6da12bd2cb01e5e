#include "platform/file_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarsel {

bool FileExists(const char* path) {
  struct stat st;
  return path && *path && (lstat(path, &st) == 0 || errno != ENOENT);
}

namespace {

int OpenRetrying(const char* path, int flags) {
  for (;;) {
    int fd = open(path, flags, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

int LOpenReceived(const char* path, ReceivedOpen how, bool* existed) {
  if (existed) *existed = false;
  // Created new first: O_EXCL never follows a symlink, a dangling one included.
  int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EEXIST || how == ReceivedOpen::kCreateNew) return fd;
  // Something is there. Only a regular file is opened: opening a device can act on it (a tape
  // rewinds, a terminal becomes ours), a FIFO would block. The fstat after the open catches a
  // swap in between; O_NONBLOCK and O_NOCTTY cover that moment.
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  fd = OpenRetrying(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) errno = EINVAL;
  else ok = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 && (how != ReceivedOpen::kEmpty || ftruncate(fd, 0) == 0);
  if (!ok) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (existed) *existed = true;
  return fd;
}

unsigned CurrentUmask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return mask & 0777;
  }
  mode_t old = umask(022);
  umask(old);
  return old & 0777;
}

int LOpen(const char* path, int mode) {
  int flags = mode == kWriteOnly ? O_WRONLY : mode == kReadWrite ? O_RDWR : O_RDONLY;
  return open(path, flags | O_CLOEXEC);
}

int LCreat(const char* path) { return open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }

long LRead(int handle, void* buf, size_t n) {
  for (;;) {
    ssize_t r = read(handle, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

long LWrite(int handle, const void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(handle, static_cast<const char*>(buf) + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return done ? static_cast<long>(done) : -1;
    done += static_cast<size_t>(w);
  }
  return static_cast<long>(done);
}

long LLseek(int handle, long offset, int origin) {
  int whence = origin == kSeekCur ? SEEK_CUR : origin == kSeekEnd ? SEEK_END : SEEK_SET;
  return static_cast<long>(lseek(handle, offset, whence));
}

int LClose(int handle) { return close(handle); }

bool LIsRegular(int handle) {
  struct stat st;
  return fstat(handle, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tarsel
