/*
 * Keeps a snapshot of a descriptor's flags and terminal settings, and ends a line by writing the
 * abort bytes, then discarding input. The snapshot must be taken before either changes, and
 * restored after the abort.
 */
#include "host/line_tidy.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/tick_clock.h"

namespace tarsel::host {

SavedLineFd SaveLineFd(int fd) {
  SavedLineFd s;
  s.fd = fd;
  s.flags = fcntl(fd, F_GETFL);
  // Fails on a pipe or file, so the restore then leaves terminal settings alone.
  s.hasTermios = tcgetattr(fd, &s.tio) == 0;
  return s;
}

void RestoreLineFd(const SavedLineFd& saved) {
  if (saved.fd < 0) return;
  if (saved.flags != -1) fcntl(saved.fd, F_SETFL, saved.flags);
  if (saved.hasTermios) tcsetattr(saved.fd, TCSANOW, &saved.tio);
}

void SendLineAbort(int writeFd, int readFd, int silenceMs, int maxMs) {
  // One deadline covers both loops: with 6000 ms, a write stalled for 5000 leaves at most 1000 for
  // discarding.
  const uint64_t end = MonotonicNs() + NsOfMs(maxMs);
  size_t sent = 0;
  while (sent < sizeof kLineAbortBytes && MonotonicNs() < end) {
    ssize_t n = write(writeFd, kLineAbortBytes + sent, sizeof kLineAbortBytes - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the line is gone: nothing to tell
    pollfd p{writeFd, POLLOUT, 0};
    // The short wait lets the loop recheck the deadline while output stays blocked.
    poll(&p, 1, 100);
  }
  // What the remote side still sends (a sender finishing its block) is not for whoever reads the
  // line next.
  uint64_t quietSince = MonotonicNs();
  for (;;) {
    uint64_t now = MonotonicNs();
    if (now >= end || now - quietSince >= NsOfMs(silenceMs)) return;
    pollfd p{readFd, POLLIN, 0};
    int r = poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    // A hang-up with input still pending is read out first.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL) && !(p.revents & POLLIN)) return;
    char buf[512];
    ssize_t n = read(readFd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    if (n > 0) quietSince = MonotonicNs();
  }
}

}  // namespace tarsel::host
