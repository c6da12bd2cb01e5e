#include "host/byte_relay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarsel::host {

size_t ByteRelay::DueBytes(uint64_t nowNs) const {
  size_t pending = Pending();
  if (rate_ == 0 || pending == 0) return pending;
  uint64_t perByte = 1000000000u / rate_;
  uint64_t start = busyUntilNs_;
  if (nowNs < start + perByte) return 0;
  return static_cast<size_t>(std::min<uint64_t>(pending, (nowNs - start) / std::max<uint64_t>(perByte, 1)));
}

// A paced line is written in batches of about 10 ms of line time (a UART's receive FIFO and its
// driver, or a USB adapter's latency timer, hand over bytes in pieces much the same way): writing
// each byte the moment it is due cost a system call and a wake-up of the other side per byte or
// two, and 2 ms pieces still cost the relay and the reader 500 wake-ups a second per direction,
// most of a machine carrying hundreds of lines. What is waiting goes as soon as all of it is due
// when it is less than a batch, so a lone answer or the end of a block is not held back: only the
// middle of a stream arrives in bigger pieces.
size_t ByteRelay::BatchBytes() const { return rate_ ? std::max<size_t>(1, rate_ / 100) : 1; }

int ByteRelay::Prepare(pollfd& source, pollfd& sink, uint64_t nowNs) {
  source = {(sourceGone_ || sinkGone_ || (tail_ == kCapacity && head_ == 0)) ? -1 : from_, POLLIN, 0};
  if (head_ == tail_ && busyUntilNs_ < nowNs) busyUntilNs_ = nowNs;  // an idle line starts now
  size_t due = DueBytes(nowNs);
  size_t batch = std::min(Pending(), BatchBytes());
  bool ready = due > 0 && due >= batch;
  sink = {ready && !sinkGone_ ? to_ : -1, POLLOUT, 0};
  if (Pending() == 0 || ready || rate_ == 0 || sinkGone_) return -1;
  uint64_t perByte = 1000000000u / rate_;
  uint64_t at = busyUntilNs_ + batch * perByte;
  return at <= nowNs ? 0 : static_cast<int>((at - nowNs + 999999) / 1000000);
}

void ByteRelay::Service(const pollfd& source, const pollfd& sink, uint64_t nowNs) {
  if (source.fd >= 0 && (source.revents & (POLLIN | POLLHUP | POLLERR))) {
    if (head_ > 0 && tail_ == kCapacity) {
      std::memmove(buf_, buf_ + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    if (head_ == tail_) {
      head_ = tail_ = 0;
      if (busyUntilNs_ < nowNs) busyUntilNs_ = nowNs;
    }
    ssize_t n = read(from_, buf_ + tail_, kCapacity - tail_);
    if (n > 0) {
      if (capture_) capture_->append(reinterpret_cast<const char*>(buf_ + tail_), static_cast<size_t>(n));
      tail_ += static_cast<size_t>(n);
    }
    // A pty master reads EIO once no slave is open: that end of the cable is gone.
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) sourceGone_ = true;
  }
  if (sink.fd >= 0 && (sink.revents & (POLLOUT | POLLHUP | POLLERR))) {
    size_t due = DueBytes(nowNs);
    if (due == 0) return;
    ssize_t n = write(to_, buf_ + head_, due);
    if (n > 0) {
      head_ += static_cast<size_t>(n);
      delivered_ += static_cast<uint64_t>(n);
      if (rate_) busyUntilNs_ += static_cast<uint64_t>(n) * (1000000000u / rate_);
      if (head_ == tail_) head_ = tail_ = 0;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      sinkGone_ = true;
    }
  }
}

}  // namespace tarsel::host
