#include "shell/received_file.h"

#include <unistd.h>

#include <cerrno>

#include "platform/file_calls.h"

namespace tarsel {

std::FILE* OpenReceivedFile(Session& s, const char* path, bool append) {
  int fd = LCreateReceived(path, s.hostKeepsExisting, !append);
  if (fd < 0) return nullptr;
  if (append && LLseek(fd, 0, kSeekEnd) < 0) {
    LClose(fd);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, append ? "a+b" : "wb");
  if (!f) LClose(fd);
  return f;
}

int OpenReceivedHandle(Session& s, const char* path, int noResume, int* resuming) {
  *resuming = 0;
  int h = LCreateReceived(path, false, false);
  if (h >= 0 || errno != EEXIST || !s.hostKeepsExisting) return h;
  h = LCreateReceived(path, true, false);  // there already, and the host chose to keep it
  if (h < 0) return -1;
  // Only a regular file has a length to resume after or to empty: a device the host may name as
  // the path (/dev/full, a terminal) reads without end, and the resume scan would never finish.
  if (!LIsRegular(h)) return h;
  if (noResume == 0) {
    *resuming = 1;
    return h;
  }
  if (ftruncate(h, 0) != 0) {
    LClose(h);
    return -1;
  }
  return h;
}

}  // namespace tarsel
