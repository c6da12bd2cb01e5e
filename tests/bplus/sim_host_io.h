// The B+ host peer on one end of a simulated line: its byte I/O in virtual time.
#pragma once
#include <algorithm>

#include "harness/sim_world.h"
#include "bplus_remote/bplus_host.h"

namespace tarsel::sim {

class SimHostIo final : public host::BPlusHostIo {
 public:
  SimHostIo(SimWorld& w, SimEnd& end) : w_(w), end_(end) {}
  int ReadByte(int timeoutMs) override {
    uint64_t deadline = w_.NowUs() + static_cast<uint64_t>(timeoutMs) * 1000;
    for (;;) {
      uint8_t b;
      if (end_.Read(&b, 1) == 1) return b;
      if (w_.NowUs() >= deadline) return -1;
      w_.WaitUntil([this] { return end_.HasInputLocked(); }, deadline);
    }
  }
  void Write(const uint8_t* bytes, size_t n) override {
    size_t done = 0;
    while (done < n) {
      long w = end_.Write(bytes + done, n - done);
      if (w > 0) done += static_cast<size_t>(w);
      else w_.Sleep(1);  // the wire is full
    }
  }
  void Pause(int ms) override { w_.Sleep(static_cast<uint32_t>(ms)); }

 private:
  SimWorld& w_;
  SimEnd& end_;
};

}  // namespace tarsel::sim
