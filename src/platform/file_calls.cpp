#include "platform/file_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarsel {

bool FileExists(const char* path) {
  struct stat st;
  return path && *path && (lstat(path, &st) == 0 || errno != ENOENT);
}

int LCreateReceived(const char* path, bool mayExist, bool truncate) {
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (!mayExist) flags |= O_EXCL;
  else if (truncate) flags |= O_TRUNC;
  for (;;) {
    int fd = open(path, flags, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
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
