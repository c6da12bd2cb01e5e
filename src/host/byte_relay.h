// A one-way byte relay between two fds, optionally paced like a UART, for the virtual null-modem
// cable of `tarsel loop` (pty master to pty master) and the --stdio bridge (stdin/stdout to a
// socket). Bounded buffer; moves many bytes per system call; the caller polls.
//
// Pacing at `rate` bytes/s: a byte is delivered 1/rate s after the previous one finished, so the
// line is "busy until" a time that advances 1/rate s per byte; an idle line starts from the moment
// bytes are there. Rate 0 forwards at once.
#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/tick_clock.h"

namespace tarsel::host {

class ByteRelay {
 public:
  static constexpr size_t kCapacity = 4096;

  ByteRelay(int from, int to, uint32_t rate) : from_(from), to_(to), rate_(rate) {}

  // Fills the two poll entries (the source for reading, the destination for writing); an entry
  // not wanted now gets fd -1. Returns the ms until the next paced byte is due, or -1.
  int Prepare(pollfd& source, pollfd& sink, uint64_t nowNs);
  // After poll: moves what can be moved now.
  void Service(const pollfd& source, const pollfd& sink, uint64_t nowNs);

  // A line monitor: every byte read from the source is also appended to `capture` (null: none).
  void CaptureInto(std::string* capture) { capture_ = capture; }

  bool SourceGone() const { return sourceGone_; }
  bool SinkGone() const { return sinkGone_; }
  size_t Pending() const { return tail_ - head_; }
  uint64_t Delivered() const { return delivered_; }

 private:
  size_t DueBytes(uint64_t nowNs) const;
  size_t BatchBytes() const;

  int from_, to_;
  uint32_t rate_;
  uint8_t buf_[kCapacity];
  size_t head_ = 0, tail_ = 0;
  uint64_t busyUntilNs_ = 0;  // pacing: when the line finishes the last byte delivered
  uint64_t delivered_ = 0;
  bool sourceGone_ = false, sinkGone_ = false;
  std::string* capture_ = nullptr;
};

// CLOCK_MONOTONIC in nanoseconds (the platform's clock).
using tarsel::MonotonicNs;

}  // namespace tarsel::host
