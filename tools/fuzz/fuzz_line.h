// The byte source of the engine fuzz targets: a session whose line delivers the fuzzer's bytes and
// then stays silent, whose clock moves only when a wait turn blocks (a wait jumps to its deadline),
// and whose host names no window. Every timeout of the engines ends at once in this virtual time,
// so a run costs only the bytes it reads.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/host_transport.h"
#include "platform/serial_device.h"
#include "platform/tick_clock.h"
#include "platform/waiter.h"
#include "shell/session.h"

namespace tarsel::fuzz {

// The fuzz input as a serial line; what the engine writes is counted and dropped.
class InputLine final : public SerialDevice {
 public:
  InputLine(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool SaveState(Dcb& out) override {
    out = Dcb{};
    out.BaudRate = 19200;
    out.ByteSize = 8;
    return true;
  }
  bool SetState(const Dcb&) override { return true; }
  bool RestoreState() override { return true; }
  long Read(uint8_t* buf, size_t n) override {
    // A few bytes per call, so the serial layer's queue refills many times.
    size_t k = std::min({n, size_ - at_, chunk_});
    std::memcpy(buf, data_ + at_, k);
    at_ += k;
    return static_cast<long>(k);
  }
  long Write(const uint8_t* buf, size_t n) override {
    written += n;
    if (capture) capture->append(reinterpret_cast<const char*>(buf), n);
    return static_cast<long>(n);
  }
  size_t KernelInQueue() override { return size_ - at_; }
  size_t KernelOutQueue() override { return 0; }
  void PurgeInput() override {}  // the fuzzer's bytes are not thrown away: they are the test
  void PurgeOutput() override {}
  void SetBreak(bool) override {}
  int PollFd() const override { return -1; }
  bool Gone() const override { return false; }
  bool Exhausted() const { return at_ == size_; }
  uint64_t written = 0;
  std::string* capture = nullptr;  // the seed maker keeps what was written

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  size_t chunk_ = 7;
};

class JumpClock final : public TickClock {
 public:
  uint32_t TickCount() override { return now; }
  uint32_t now = 1000;
};

// Never blocks: a wait means nothing more can arrive before its deadline, so time jumps there.
class JumpWaiter final : public Waiter {
 public:
  explicit JumpWaiter(JumpClock& c) : c_(c) {}
  void WatchPort(SerialDevice*) override {}
  void Wait(unsigned, uint32_t timeoutMs) override { c_.now += std::max<uint32_t>(timeoutMs, 1); }

 private:
  JumpClock& c_;
};

struct FuzzSession {
  FuzzSession(const uint8_t* data, size_t size) : waiter(clock), host(NoHostWindow()) {
    auto dev = std::make_unique<InputLine>(data, size);
    line = dev.get();
    s = std::make_unique<Session>();
    s->clock = &clock;
    s->waiter = &waiter;
    s->host = host.get();
    s->view = nullptr;
    s->port.device = std::move(dev);
    s->port.portBaudRate = 19200;
  }
  JumpClock clock;
  JumpWaiter waiter;
  std::unique_ptr<HostTransport> host;
  std::unique_ptr<Session> s;
  InputLine* line = nullptr;
};

}  // namespace tarsel::fuzz
