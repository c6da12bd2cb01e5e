#include "platform/host_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/frame_socket.h"
#include "platform/tick_clock.h"

namespace tarsel {
namespace {

// Posts are few (close, quit); more than this many unread means a runaway host.
constexpr size_t kMaxQueuedPosts = 256;

// Notifications are pipelined: the server does not stop for each answer (at a progress report
// per block that was two host round trips per KiB, most of the server's system calls), but every
// notification still travels as a send, in order, and its answer is read and dropped later. The
// frames wait in `out_` for at most kFlushDelayNs (a wait turn hands them over then; a send, a
// post or a full buffer at once), so the host wakes for a batch of them rather than for each; at
// most kMaxUnanswered answers are outstanding, and a post (the completion code last of all) goes
// out only once the host has answered everything before it.
class SocketTransport final : public HostTransport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}

  uint32_t Send(const HostFrame& f, std::vector<uint8_t>* replyPayload) override {
    if (!Queue(f, kFrameSend) || !WriteOut()) return 0;
    for (;;) {
      HostFrame in;
      if (!ReadFrame(in, /*block=*/true)) return 0;
      if (in.kind == kFrameReply && unanswered_ > 0) {  // the answer to an earlier notification
        --unanswered_;
        continue;
      }
      if (in.kind == kFrameReply) {
        if (replyPayload) *replyPayload = std::move(in.payload);
        return in.lParam;
      }
      QueuePost(std::move(in));
    }
  }

  void Notify(const HostFrame& f) override {
    if (!Queue(f, kFrameSend)) return;
    ++unanswered_;
    if (out_.size() >= kOutFlushBytes) WriteOut();
    if (unanswered_ > kMaxUnanswered) AwaitAnswers(kMaxUnanswered / 2);
  }

  void Post(const HostFrame& f) override {
    AwaitAnswers(0);
    if (Queue(f, kFramePost)) WriteOut();
  }

  void Flush(bool now) override {
    if (!out_.empty() && (now || MonotonicNs() - queuedAtNs_ >= kFlushDelayNs)) WriteOut();
  }

  uint32_t MsUntilFlush() const override {
    if (out_.empty()) return UINT32_MAX;
    uint64_t due = queuedAtNs_ + kFlushDelayNs, now = MonotonicNs();
    return now >= due ? 0 : static_cast<uint32_t>((due - now + 999999) / 1000000);
  }

  bool TakePost(HostFrame& out) override {
    while (posts_.empty() && !broken_) {
      HostFrame in;
      if (!ReadFrame(in, /*block=*/false)) break;
      TakeUnasked(std::move(in));
    }
    if (posts_.empty()) return false;
    out = std::move(posts_.front());
    posts_.pop_front();
    return true;
  }

  bool Broken() const override { return broken_; }
  int PollFd() const override { return broken_ ? -1 : fd_; }
  void WatchQuitSignals(int fd) override { quitFd_ = fd; }
  void QuitTaken() override { quitTaken_ = true; }
  bool InputBuffered() const override { return !posts_.empty() || decoder_.Buffered() > 0; }

 private:
  static constexpr size_t kOutFlushBytes = 4096;
  static constexpr size_t kMaxUnanswered = 64;
  static constexpr uint64_t kFlushDelayNs = 10'000'000;
  static constexpr uint64_t kQuitGraceNs = 2'000'000'000;

  bool Queue(const HostFrame& f, uint8_t kind) {
    if (broken_) return false;
    HostFrame out = f;
    out.kind = kind;
    std::vector<uint8_t> bytes;
    if (!EncodeFrame(out, bytes)) return false;
    if (out_.empty()) queuedAtNs_ = MonotonicNs();
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }

  // Reads until at most `left` notifications are unanswered (or the link broke).
  void AwaitAnswers(size_t left) {
    if (unanswered_ <= left) return;
    WriteOut();
    while (unanswered_ > left && !broken_) {
      HostFrame in;
      if (!ReadFrame(in, /*block=*/true)) return;
      TakeUnasked(std::move(in));
    }
  }

  // A frame that no send is waiting for: a post, or the answer to a notification.
  void TakeUnasked(HostFrame&& f) {
    if (f.kind == kFrameReply && unanswered_ > 0) {
      --unanswered_;
      return;
    }
    QueuePost(std::move(f));
  }

  void QueuePost(HostFrame&& f) {
    // Only posts travel from the host unasked; a send or a stray reply is a protocol breach.
    if (f.kind != kFramePost) {
      broken_ = true;
      return;
    }
    if (posts_.size() < kMaxQueuedPosts) posts_.push_back(std::move(f));
  }

  bool WriteOut() {
    while (!out_.empty() && !broken_) {
      SocketStep step = SendQueued(fd_, out_);
      if (step == SocketStep::kWouldBlock) {
        if (!AwaitLink(POLLOUT)) broken_ = true;
      } else if (step != SocketStep::kProgress) {
        broken_ = true;
      }
    }
    out_.clear();
    return !broken_;
  }

  // Blocks until the link is ready for `events`. A quit signal (its pipe readable: the pipe is left
  // for the message pump to take) gives the host kQuitGraceNs more; a host that is alive but has
  // stopped answering must not keep the server, and the line, from a SIGTERM for ever. Once a quit
  // was taken (the pipe already read), every wait gets that grace from its start. False: the host
  // did not answer in that time.
  bool AwaitLink(short events) {
    uint64_t giveUpAt = quitTaken_ ? MonotonicNs() + kQuitGraceNs : 0;  // 0: no quit signal seen yet
    for (;;) {
      pollfd p[2] = {{fd_, events, 0}, {quitFd_, POLLIN, 0}};
      bool watchQuit = quitFd_ >= 0 && giveUpAt == 0;
      int timeout = -1;
      if (giveUpAt != 0) {
        uint64_t now = MonotonicNs();
        if (now >= giveUpAt) return false;
        timeout = static_cast<int>((giveUpAt - now + 999999) / 1000000);
      }
      int n = poll(p, watchQuit ? 2 : 1, timeout);
      if (n > 0 && p[0].revents) return true;
      if (watchQuit && n > 0 && (p[1].revents & POLLIN)) giveUpAt = MonotonicNs() + kQuitGraceNs;
    }
  }

  // One whole frame, or false when none is ready (non-blocking) or the link broke.
  bool ReadFrame(HostFrame& out, bool block) {
    for (;;) {
      if (broken_) return false;
      switch (decoder_.Next(out)) {
        case FrameDecoder::kFrame: return true;
        case FrameDecoder::kMalformed: broken_ = true; return false;
        case FrameDecoder::kNeedMore: break;
      }
      SocketStep step = ReceiveInto(fd_, decoder_);
      if (step == SocketStep::kProgress) continue;
      if (step != SocketStep::kWouldBlock) {
        broken_ = true;
        return false;
      }
      if (!block) return false;
      if (!AwaitLink(POLLIN)) {
        broken_ = true;
        return false;
      }
    }
  }

  int fd_;
  int quitFd_ = -1;
  bool quitTaken_ = false;
  bool broken_ = false;
  FrameDecoder decoder_;
  std::deque<HostFrame> posts_;
  std::vector<uint8_t> out_;   // frames not yet handed to the socket
  uint64_t queuedAtNs_ = 0;    // when the first of them was queued
  size_t unanswered_ = 0;      // notifications sent whose answers have not been read yet
};

class NoWindow final : public HostTransport {
 public:
  uint32_t Send(const HostFrame&, std::vector<uint8_t>*) override { return 0; }
  void Post(const HostFrame&) override {}
  bool TakePost(HostFrame&) override { return false; }
  bool Broken() const override { return false; }
  int PollFd() const override { return -1; }
};

}  // namespace

std::unique_ptr<HostTransport> ConnectHostSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return nullptr;
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return nullptr;
  return std::make_unique<SocketTransport>(fd);
}

std::unique_ptr<HostTransport> NoHostWindow() { return std::make_unique<NoWindow>(); }

}  // namespace tarsel
