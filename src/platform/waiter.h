// Waits: block until something a wait loop looks at can have changed, or a timeout.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace tarsel {

class SerialDevice;

enum WaitFor : unsigned {
  kWaitPortReadable = 1u << 0,
  kWaitPortWritable = 1u << 1,
};

// A wait turn of the serial port layer pumps messages and then calls Wait: it returns as soon as
// the port is ready for what was asked, another watched source (host link, display, signal pipe)
// has input, or timeoutMs has passed. It may return early for no reason; callers loop.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void WatchPort(SerialDevice* port) = 0;
  virtual void Wait(unsigned what, uint32_t timeoutMs) = 0;
  // True when the last Wait, which ended only moments ago, saw no input on any other source: the
  // message pump may then skip reading them (input arriving since then ends the next Wait at once).
  virtual bool SourcesQuiet() const { return false; }
  // SourcesQuiet, and when the last Wait is too long ago to vouch for them, one look that does not
  // block (a poll of the sources alone) instead of a read of each: an engine that streams without
  // waiting pumps after every packet.
  virtual bool LookSourcesQuiet() { return SourcesQuiet(); }
};

// The production waiter: one poll() over the port fd and every registered wake source.
class PollWaiter final : public Waiter {
 public:
  // `pending` (optional) says the source already holds input that poll() cannot see (an X client
  // library's event queue); the wait then does not block.
  void AddWakeSource(int fd, std::function<bool()> pending = {});
  // A source whose fd can change or go away (a link that broke): `fd` is asked at every wait, and a
  // negative answer leaves the source out, so an fd stuck at end-of-file cannot make waits spin.
  void AddWakeSource(std::function<int()> fd, std::function<bool()> pending = {});
  void RemoveWakeSource(int fd);
  void WatchPort(SerialDevice* port) override { port_ = port; }
  void Wait(unsigned what, uint32_t timeoutMs) override;
  bool SourcesQuiet() const override;
  bool LookSourcesQuiet() override;

 private:
  struct Source {
    int fd;                     // fixed fd, or -1 when `fdNow` decides
    std::function<int()> fdNow;
    std::function<bool()> pending;
  };
  SerialDevice* port_ = nullptr;
  std::vector<Source> sources_;
  uint64_t quietAtNs_ = 0;  // when the last poll() ended with no source readable; 0: it did not
};

}  // namespace tarsel
