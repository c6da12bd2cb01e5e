// The tick clock: milliseconds as a 32-bit count that wraps, like the original platform's tick count.
#pragma once
#include <chrono>
#include <cstdint>

namespace tarsel {

// Every deadline and elapsed time in the server reads one of these. Production uses the monotonic
// clock; tests inject a manual or virtual clock through the same seam.
class TickClock {
 public:
  virtual ~TickClock() = default;
  // Milliseconds since some fixed start, low 32 bits (wraps after about 49.7 days).
  virtual uint32_t TickCount() = 0;
};

// CLOCK_MONOTONIC in nanoseconds: for the few waits that need more than the tick (and the host).
uint64_t MonotonicNs();

// A duration as MonotonicNs() counts it: deadlines read MonotonicNs() + NsOf(std::chrono::seconds(5)).
constexpr uint64_t NsOf(std::chrono::nanoseconds d) { return static_cast<uint64_t>(d.count()); }
constexpr uint64_t NsOfMs(int ms) { return NsOf(std::chrono::milliseconds(ms)); }

// The process-wide monotonic clock. An optional offset (TARSEL_TICK_OFFSET, milliseconds) shifts its
// start so that the wrap of the 32-bit count can be exercised on a real run.
TickClock& MonotonicClock();

// A clock that only moves when told to; for unit tests of deadline arithmetic.
class ManualClock : public TickClock {
 public:
  explicit ManualClock(uint32_t start = 0) : now_(start) {}
  uint32_t TickCount() override { return now_; }
  void Set(uint32_t t) { now_ = t; }
  void Advance(uint32_t ms) { now_ += ms; }

 private:
  uint32_t now_;
};

}  // namespace tarsel
