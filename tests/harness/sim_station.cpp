/*
 * Puts a session on one end of a simulated line and lets a script drive the other end, all in
 * virtual time. Session and peer run as party threads, and the clock moves only when every party
 * waits, so the retry loops here block in the world instead of spinning. Host posts and Cancel
 * presses reach a waiting session through the waiter's extra readiness check.
 */
#include "harness/sim_station.h"

#include <cstdio>

#include "shell/progress_window.h"
#include "shell/serial_port.h"

namespace tarsel::sim {


// The timer makes the clock stop at ms. Without it, a press set for 500 while the next event is at
// 10000 would be noticed only at 10000.
void RecordingView::CancelAt(uint32_t ms) {
  cancelAt_ = ms;
  w_.AddTimer(static_cast<uint64_t>(ms) * 1000);
}

int RecordingView::Pump() {
  if (w_.NowMs() >= cancelAt_) {
    // Disarmed so that one press counts once. Left armed, CancelDue would end each wait of the
    // session at once and the clock would stand still.
    cancelAt_ = 0xFFFFFFFFu;
    return 1;
  }
  return 0;
}

std::thread SpawnParty(SimWorld& w, std::function<void()> fn) {
  w.Join();
  return std::thread([&w, fn = std::move(fn)] {
    fn();
    w.Leave();
  });
}

SimStation::SimStation(SimWorld& w, SimEnd& e)
    : world(w), end(e), host(&w), view(w), clock(w), waiter(w, e) {
  // The session keeps pointers to this station's members, so the station must stay in place while
  // a session thread runs.
  session.clock = &clock;
  session.waiter = &waiter;
  session.host = &host;
  session.view = &view;
  session.hostWindow = 4;
  session.transferMessage = 0xC123;
  session.openPort = [this](uint16_t) { return std::make_unique<BorrowedDevice>(end); };
  waiter.alsoReady = [this] { return host.PostDue() || view.CancelDue(); };
}

std::thread SimStation::StartSession(const EngineTable& engines) {
  // The table is captured by reference and must outlive the returned thread.
  return SpawnParty(world, [this, &engines] { RunSession(session, engines); });
}

std::thread SimStation::StartEngine(EngineEntry entry) {
  return SpawnParty(world, [this, entry] {
    session.sessionProtocol = host.protocol;
    session.sessionDirection = host.direction;
    CommOpenPort(session);
    CreateProgressWindow(session, 1, 0);  // the view's Cancel reaches the engine only through a window
    result = entry(session);
    CommWaitDrained(session);
  });
}

void ScriptedPeer::Send(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    long w = end_.Write(reinterpret_cast<const uint8_t*>(bytes.data()) + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    // Only a blocked party lets virtual time pass; retrying without the sleep would never find
    // room.
    w_.Sleep(1);  // the wire is full: let it drain
  }
}

std::string ScriptedPeer::Read(size_t n, uint32_t timeoutMs) {
  std::string got;
  uint64_t deadline = w_.NowUs() + static_cast<uint64_t>(timeoutMs) * 1000;
  while (got.size() < n) {
    uint8_t buf[4096];
    long r = end_.Read(buf, std::min(sizeof buf, n - got.size()));
    if (r > 0) {
      got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
      continue;
    }
    if (w_.NowUs() >= deadline) break;
    w_.WaitUntil([this] { return end_.HasInputLocked(); }, deadline);
  }
  return got;
}

std::string ScriptedPeer::ReadFor(uint32_t ms) {
  std::string got;
  uint64_t deadline = w_.NowUs() + static_cast<uint64_t>(ms) * 1000;
  for (;;) {
    got += Read(1 << 20, static_cast<uint32_t>((deadline - std::min(deadline, w_.NowUs())) / 1000));
    if (w_.NowUs() >= deadline) return got;
  }
}

std::string ScriptedPeer::ReadUntilQuiet(uint32_t quietMs, uint32_t maxMs) {
  std::string got;
  uint32_t start = w_.NowMs();
  while (w_.NowMs() - start < maxMs) {
    std::string part = Read(1 << 20, quietMs);
    if (part.empty()) break;
    got += part;
  }
  return got;
}

std::string RunScript(ScriptedPeer& peer, const std::vector<Step>& steps) {
  char head[64];
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::snprintf(head, sizeof head, "step %zu at %u ms: ", i, peer.NowMs());
    switch (s.kind) {
      case Step::kSend: peer.Send(s.bytes); break;
      case Step::kSleep: peer.Sleep(s.ms); break;
      case Step::kExpect: {
        std::string got = peer.Read(s.bytes.size(), s.ms);
        // Only as many bytes as expected are taken. A surplus byte stays queued and fails the next
        // Expect or Silence step.
        if (got != s.bytes) return std::string(head) + "expected " + Hex(s.bytes) + " got " + Hex(got);
        break;
      }
      case Step::kSilence: {
        std::string got = peer.ReadFor(s.ms);
        if (!got.empty()) return std::string(head) + "expected silence, got " + Hex(got);
        break;
      }
    }
  }
  return "";
}

std::string Hex(std::string_view bytes) {
  std::string out;
  char b[4];
  // Unsigned, so that 0xFF prints as FF and is not sign-extended to eight digits.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return "[" + out + "]";
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace tarsel::sim
