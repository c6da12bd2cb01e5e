// The simulated line: endpoints in one process, a virtual clock that jumps to the next event when
// every party is waiting, and an optional line model (rate, latency, seeded corruption or loss,
// scripted faults). Engine timeouts of seconds cost microseconds of real time.
//
// A party is a thread that takes part in virtual time (a session under test, a scripted peer).
// While any party runs, the clock stands still; when all of them wait, it moves to the earliest
// deadline, byte delivery or timer, and every waiter looks again.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <atomic>
#include <chrono>

#include "platform/serial_device.h"
#include "platform/tick_clock.h"
#include "platform/waiter.h"

namespace tarsel::sim {

enum class FaultAction { kPass, kDrop, kDuplicate, kCut };

// One direction of the line.
struct LineModel {
  double bytesPerSecond = 0;     // 0: unpaced
  uint32_t latencyMs = 0;
  double corruptProbability = 0; // XOR with a random non-zero value
  double lossProbability = 0;
  uint32_t seed = 1;
  int dataBits = 8;              // 7: the line clears bit 7 of every byte
  size_t wireCapacity = 4096;    // bytes written but not yet delivered (the sender's output queue)
  size_t rxCapacity = 4096;      // bytes delivered but not yet read (the receiving end's input queue)
  // Called for byte number `index` (0-based) of this direction; may change it. Runs after the
  // random faults.
  std::function<FaultAction(uint64_t index, uint8_t& byte)> fault;
};

class SimWorld;

// One end of a line: a SerialDevice backed by the world's queues.
class SimEnd final : public SerialDevice {
 public:
  bool SaveState(Dcb& out) override;
  bool SetState(const Dcb& dcb) override;
  bool RestoreState() override;
  long Read(uint8_t* buf, size_t n) override;
  long Write(const uint8_t* buf, size_t n) override;
  size_t KernelInQueue() override;
  size_t KernelOutQueue() override;
  void PurgeInput() override;
  void PurgeOutput() override;
  void SetBreak(bool on) override;
  int PollFd() const override { return -1; }
  bool Gone() const override { return false; }
  // For readiness checks inside SimWorld::WaitUntil, which holds the world lock.
  bool HasInputLocked() const { return !rx_.empty(); }

  // What the session last applied, and how often settings were set and restored.
  Dcb applied;
  int setCount = 0, restoreCount = 0;
  bool failGetState = false;   // make the settings unreadable
  bool failSetState = false;   // make applying them fail
  uint32_t baudRate = 115200;  // what SaveState reports
  Dcb saved;                   // what SaveState read, put back by RestoreState
  uint64_t bytesWritten = 0;   // every byte accepted from this end
  uint64_t readsWithData = 0;  // reads of this end that returned bytes
  bool breakOn = false;

 private:
  friend class SimWorld;
  friend class SimLine;
  friend class SimWaiter;
  struct InFlight {
    uint64_t atUs;
    uint8_t byte;
  };
  SimWorld* world_ = nullptr;
  SimEnd* peer_ = nullptr;
  LineModel model_;            // the direction from this end to the peer
  std::mt19937 rng_;
  std::deque<InFlight> wire_;  // this end -> peer, not yet delivered
  std::deque<uint8_t> rx_;     // delivered to this end, not yet read
  uint64_t lineFreeUs_ = 0;
  uint64_t sentIndex_ = 0;
  bool cut_ = false;
 public:
  Dcb current;  // the settings the end holds now (set it before a session to model the host's)
};

class SimLine {
 public:
  SimLine(SimWorld& world, LineModel aToB = {}, LineModel bToA = {});
  SimEnd& a() { return a_; }
  SimEnd& b() { return b_; }

 private:
  SimEnd a_, b_;
};

class SimWorld {
 public:
  explicit SimWorld(uint32_t startMs = 0) : nowUs_(static_cast<uint64_t>(startMs) * 1000) {}

  uint32_t NowMs() const { return static_cast<uint32_t>(nowUs_.load() / 1000); }
  uint64_t NowUs() const { return nowUs_.load(); }

  // Parties. Join before the first wait; leave when done (a Party guard does both). A test starts
  // its parties one after the other; so that the first does not see the clock run before the next
  // has joined, the clock stands still for kJoinGrace of real time after every join.
  void Join();
  void Leave();
  class Party {
   public:
    explicit Party(SimWorld& w) : w_(w) { w_.Join(); }
    ~Party() { w_.Leave(); }

   private:
    SimWorld& w_;
  };

  // Blocks the calling party until ready() (evaluated under the world lock) or the virtual time
  // reaches deadlineUs.
  void WaitUntil(const std::function<bool()>& ready, uint64_t deadlineUs);
  // Sleeps the calling party for ms of virtual time.
  void Sleep(uint32_t ms);
  // A point in virtual time at which every waiter looks again (scheduled host posts and the like).
  void AddTimer(uint64_t atUs);

  std::mutex& mu() { return mu_; }

 private:
  friend class SimEnd;
  friend class SimLine;
  void Changed() { cv_.notify_all(); }
  void AdvanceLocked();
  void DeliverLocked(SimEnd& from);
  std::vector<SimEnd*> ends_;

  static constexpr std::chrono::milliseconds kJoinGrace{20};
  std::chrono::steady_clock::time_point lastJoin_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t> nowUs_;
  int joined_ = 0;
  int waiting_ = 0;
  struct Waiting {
    const std::function<bool()>* ready;
    uint64_t deadlineUs;
  };
  // The waiting parties. A party that was woken but has not run yet still counts as waiting, so
  // the clock moves only when none of them is ready.
  std::list<Waiting> waiters_;
  std::deque<uint64_t> timers_;
};

// The clock and the waiter a session on a SimEnd uses.
class SimClock final : public TickClock {
 public:
  explicit SimClock(SimWorld& w) : w_(w) {}
  uint32_t TickCount() override { return w_.NowMs(); }

 private:
  SimWorld& w_;
};

class SimWaiter final : public Waiter {
 public:
  SimWaiter(SimWorld& w, SimEnd& end) : w_(w), end_(end) {}
  void WatchPort(SerialDevice*) override {}
  void Wait(unsigned what, uint32_t timeoutMs) override;
  // Extra readiness (a scripted host with a post due); evaluated under the world lock.
  std::function<bool()> alsoReady;

 private:
  SimWorld& w_;
  SimEnd& end_;
};

}  // namespace tarsel::sim
