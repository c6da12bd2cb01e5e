/*
 * Moves bytes between a stream socket and the frame buffers without blocking, and turns each
 * outcome of send() and recv() into a SocketStep for the caller to act on.
 */
#include "platform/frame_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tarsel {

SocketStep SendQueued(int fd, std::vector<uint8_t>& out) {
  size_t done = 0;
  SocketStep step = SocketStep::kProgress;
  while (done < out.size()) {
    ssize_t w = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    step = w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? SocketStep::kWouldBlock : SocketStep::kFailed;
    break;
  }
  // erase() may change errno, which a caller reads after kFailed.
  int saved = errno;
  out.erase(out.begin(), out.begin() + static_cast<long>(done));
  errno = saved;
  return step;
}

SocketStep ReceiveInto(int fd, FrameDecoder& decoder) {
  uint8_t buf[4096];
  for (;;) {
    // Take whole frames out with Next first: with no room left this asks for zero bytes, and the 0
    // returned reads as kClosed.
    ssize_t n = recv(fd, buf, std::min(sizeof buf, decoder.Room()), MSG_DONTWAIT);
    if (n > 0) {
      decoder.Feed(buf, static_cast<size_t>(n));
      return SocketStep::kProgress;
    }
    if (n == 0) return SocketStep::kClosed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? SocketStep::kWouldBlock : SocketStep::kFailed;
  }
}

}  // namespace tarsel
