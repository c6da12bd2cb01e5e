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
  uint32_t TickCount() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms) + offset_;
  }

 private:
  uint32_t offset_ = 0;
};

}  // namespace

TickClock& MonotonicClock() {
  static Monotonic clock;
  return clock;
}

}  // namespace tarsel
