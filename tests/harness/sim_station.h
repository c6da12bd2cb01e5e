// A session on one end of a simulated line, with a scripted host and a recording view; and a
// scripted peer for byte-exact conversations written as tables.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/scripted_host.h"
#include "harness/sim_world.h"
#include "platform/progress_view.h"
#include "shell/session.h"

namespace tarsel::sim {

// The session owns its device; a simulated end belongs to its line. This forwards without owning.
class BorrowedDevice final : public SerialDevice {
 public:
  explicit BorrowedDevice(SerialDevice& d) : d_(d) {}
  bool SaveState(Dcb& o) override { return d_.SaveState(o); }
  bool SetState(const Dcb& d) override { return d_.SetState(d); }
  bool RestoreState() override { return d_.RestoreState(); }
  long Read(uint8_t* b, size_t n) override { return d_.Read(b, n); }
  long Write(const uint8_t* b, size_t n) override { return d_.Write(b, n); }
  size_t KernelInQueue() override { return d_.KernelInQueue(); }
  size_t KernelOutQueue() override { return d_.KernelOutQueue(); }
  void PurgeInput() override { d_.PurgeInput(); }
  void PurgeOutput() override { d_.PurgeOutput(); }
  void SetBreak(bool on) override { d_.SetBreak(on); }
  int PollFd() const override { return d_.PollFd(); }
  bool Gone() const override { return d_.Gone(); }

 private:
  SerialDevice& d_;
};

// A view that records what the window would show and can press Cancel at a virtual time.
class RecordingView final : public ProgressView {
 public:
  explicit RecordingView(SimWorld& w) : w_(w) {}
  void CancelAt(uint32_t ms);  // one Cancel press at that virtual time
  void Create(int templateId, uint16_t owner) override { created.push_back({templateId, owner}); }
  void Show() override { ++shows; }
  void Destroy() override { ++destroys; }
  void SetTitle(const std::string& t) override { titles.push_back(t); }
  void SetField(int, const std::string&) override {}
  void RepaintBar(uint32_t, uint32_t) override { ++barRepaints; }
  int Pump() override;
  int PollFd() const override { return -1; }
  bool EventsQueued() const override { return false; }
  void MessageBox(const std::string&, const std::string& text, int) override { boxes.push_back(text); }
  void Beep(int) override { ++beeps; }
  bool CancelDue() const { return cancelAt_ <= w_.NowMs(); }

  std::vector<std::pair<int, uint16_t>> created;
  std::vector<std::string> titles, boxes;
  int shows = 0, destroys = 0, barRepaints = 0, beeps = 0;

 private:
  SimWorld& w_;
  uint32_t cancelAt_ = 0xFFFFFFFFu;
};

// Starts `fn` as a party of `w`: joined before the thread starts, so no virtual time passes
// before it runs; left when fn returns.
std::thread SpawnParty(SimWorld& w, std::function<void()> fn);

class SimStation {
 public:
  SimStation(SimWorld& w, SimEnd& end);
  SimWorld& world;
  SimEnd& end;
  ScriptedHost host;
  RecordingView view;
  SimClock clock;
  SimWaiter waiter;
  Session session;

  // Runs a whole session (every query, the window, the engine of `engines`, the ending).
  std::thread StartSession(const EngineTable& engines);
  // Runs only the port set-up and one engine entry, then lets the output drain.
  std::thread StartEngine(EngineEntry entry);
  uint16_t result = 0xFFFF;  // the engine's result (StartEngine)
};

// A scripted peer: the other end of the line, driven by test code in its own party thread.
class ScriptedPeer {
 public:
  ScriptedPeer(SimWorld& w, SimEnd& end) : w_(w), end_(end) {}
  void Send(std::string_view bytes);
  // Collects bytes until `n` have arrived or `timeoutMs` of virtual time passed.
  std::string Read(size_t n, uint32_t timeoutMs);
  // Everything that arrives within ms.
  std::string ReadFor(uint32_t ms);
  // Reads until the line has been quiet for quietMs (at most maxMs in all).
  std::string ReadUntilQuiet(uint32_t quietMs, uint32_t maxMs = 600000);
  void Sleep(uint32_t ms) { w_.Sleep(ms); }
  uint32_t NowMs() const { return w_.NowMs(); }

 private:
  SimWorld& w_;
  SimEnd& end_;
};

// A byte-exact conversation as a table.
struct Step {
  enum Kind { kSend, kExpect, kSleep, kSilence } kind;
  std::string bytes;
  uint32_t ms = 10000;
};
inline Step Send(std::string b) { return {Step::kSend, std::move(b), 0}; }
inline Step Expect(std::string b, uint32_t withinMs = 10000) { return {Step::kExpect, std::move(b), withinMs}; }
inline Step Sleep(uint32_t ms) { return {Step::kSleep, {}, ms}; }
inline Step Silence(uint32_t ms) { return {Step::kSilence, {}, ms}; }  // nothing at all arrives for ms

// Runs the steps; returns "" or a description of the first step that went wrong (with hex dumps).
std::string RunScript(ScriptedPeer& peer, const std::vector<Step>& steps);

std::string Hex(std::string_view bytes);
// Convenience for byte literals with NULs: Bytes({0x18, 0x18}).
std::string Bytes(std::initializer_list<int> b);

}  // namespace tarsel::sim
