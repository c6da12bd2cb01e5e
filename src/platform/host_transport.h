// The server's end of the host link: synchronous sends, posts both ways, over one stream socket.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/host_wire.h"

namespace tarsel {

class HostTransport {
 public:
  virtual ~HostTransport() = default;
  // Sends and waits for the host's reply (posts that arrive meanwhile are queued for TakePost).
  // Returns the reply's 32-bit result and, if asked, its payload. A broken link answers 0.
  virtual uint32_t Send(const HostFrame& f, std::vector<uint8_t>* replyPayload) = 0;
  // A send whose answer nobody reads (a notification). The host gets the same frame and answers
  // it as any send, in order; the transport may go on before the answer is in.
  virtual void Notify(const HostFrame& f) { Send(f, nullptr); }
  virtual void Post(const HostFrame& f) = 0;
  // Hands queued notifications to the host once they have waited long enough (every wait turn
  // calls it, and no wait blocks longer than MsUntilFlush), or at once with `now` (before a sleep
  // that is longer anyway).
  virtual void Flush(bool now = false) { (void)now; }
  virtual uint32_t MsUntilFlush() const { return UINT32_MAX; }
  // Takes one message the host posted, reading what has arrived without blocking.
  virtual bool TakePost(HostFrame& out) = 0;
  // True once the link closed or carried a malformed frame; nobody is left to serve.
  virtual bool Broken() const = 0;
  // The fd that becomes readable when the host posts, or -1.
  virtual int PollFd() const = 0;
  // Input already read from the link (posts, or part of a frame) that poll() cannot see.
  virtual bool InputBuffered() const { return false; }
  // The fd that becomes readable on a quit signal: a wait for the host then gives it a short
  // grace to answer and, failing that, counts the link as broken.
  virtual void WatchQuitSignals(int) {}
  // A quit signal was taken (the message pump read it off the pipe): from now on every wait for
  // the host is bounded by the same grace, and a host that lets one pass counts as lost.
  virtual void QuitTaken() {}
};

// The link over `fd` if it is a connected stream socket; null otherwise. The fd is not closed.
std::unique_ptr<HostTransport> ConnectHostSocket(int fd);
// A handle that names no window: every send answers 0, posts are dropped, nothing is ever broken.
std::unique_ptr<HostTransport> NoHostWindow();

}  // namespace tarsel
