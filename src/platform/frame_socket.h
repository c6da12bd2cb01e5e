// Frames over a non-blocking stream socket: the read and write steps both ends of the host link
// take. Each end keeps its own policy around them (the server waits for the link in poll(), a
// host's poll loop comes back when the socket is ready).
#pragma once
#include <cstdint>
#include <vector>

#include "platform/host_wire.h"

namespace tarsel {

enum class SocketStep {
  kProgress,    // bytes moved (a write: everything queued went)
  kWouldBlock,  // the socket takes or holds nothing now
  kClosed,      // the other end closed (reads only)
  kFailed,      // an error; errno tells which
};

// Sends the front of `out` until all of it went or the socket would block; what went is erased.
// kProgress once `out` is empty.
SocketStep SendQueued(int fd, std::vector<uint8_t>& out);

// One read of what the socket holds into the decoder, within its room.
SocketStep ReceiveInto(int fd, FrameDecoder& decoder);

}  // namespace tarsel
