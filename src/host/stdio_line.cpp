/*
 * Picks a read-write descriptor for the line by the access modes of stdin and stdout, opening
 * stdin's file again when neither has one.
 */
#include "host/stdio_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel::host {
namespace {

bool ReadsAndWrites(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

}  // namespace

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int StdioLineFd(OwnedFd& reopened) {
  if (ReadsAndWrites(STDIN_FILENO)) return STDIN_FILENO;
  if (ReadsAndWrites(STDOUT_FILENO)) return STDOUT_FILENO;
  // O_NOCTTY keeps a serial device from becoming the controlling terminal.
  reopened.fd = open("/proc/self/fd/0", O_RDWR | O_NOCTTY | O_CLOEXEC);
  return reopened.fd;
}

}  // namespace tarsel::host
