/*
 * Derives the wrapping millisecond tick from the nanosecond monotonic count plus an offset fixed
 * at construction.
 */
#include "platform/tick_clock.h"

#include <cstdlib>
#include <ctime>

namespace tarsel {
namespace {

class Monotonic final : public TickClock {
 public:
  Monotonic() {
    if (const char* off = std::getenv("TARSEL_TICK_OFFSET")) offset_ = static_cast<uint32_t>(std::strtoul(off, nullptr, 10));
  }
  // Cast and sum both wrap modulo 2^32: 10 ms with offset 4294967295 gives 9.
  uint32_t TickCount() override { return static_cast<uint32_t>(MonotonicNs() / 1000000u) + offset_; }

 private:
  uint32_t offset_ = 0;
};

}  // namespace

uint64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

TickClock& MonotonicClock() {
  // Built on the first call; later changes to the environment variable have no effect.
  static Monotonic clock;
  return clock;
}

}  // namespace tarsel
