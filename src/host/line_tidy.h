// What tarsel does for a line whose server went away without its completion code (killed,
// crashed): the server's own end of session in its place. The remote side is told with the
// abort sequence the server sends on a cancel (ten CAN, ten BS, NUL; every protocol's receivers
// and senders stop on it), what it still sends is swallowed until the line is quiet, and the
// settings and file-status flags found before the server started are put back (in --stdio mode
// the line is the parent's, which may read it blocking again).
#pragma once
#include <termios.h>

#include <cstdint>

namespace tarsel::host {

inline constexpr uint8_t kLineAbortBytes[21] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08,
                                                0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00};
inline constexpr int kLineAbortSilenceMs = 2000;  // quiet that ends the swallowing
inline constexpr int kLineAbortMaxMs = 6000;      // and the most it takes

// The state of one descriptor of the line as the server found it.
struct SavedLineFd {
  int fd = -1;
  int flags = -1;       // F_GETFL, -1 if unknown
  bool hasTermios = false;
  termios tio{};
};

SavedLineFd SaveLineFd(int fd);
void RestoreLineFd(const SavedLineFd& saved);

// Writes the abort sequence to `writeFd` and reads `readFd` until it has been quiet for
// `silenceMs` (at most `maxMs` in all). Works on blocking and non-blocking descriptors.
void SendLineAbort(int writeFd, int readFd, int silenceMs = kLineAbortSilenceMs, int maxMs = kLineAbortMaxMs);

}  // namespace tarsel::host
