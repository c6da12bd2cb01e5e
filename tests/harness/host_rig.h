// A session with a manual clock and a scripted host, its progress window open: the rig of the tests
// that drive the window model and the host link by hand, without a line.
#pragma once
#include <cstdint>

#include "harness/scripted_host.h"
#include "harness/sim_station.h"
#include "shell/session.h"

namespace tarsel::sim {

struct HostRig {
  explicit HostRig(uint32_t startMs) : clock{startMs} {
    s.clock = &clock;
    s.host = &host;
    s.window.exists = true;
  }
  ManualClock clock;
  ScriptedHost host;
  Session s;
};

}  // namespace tarsel::sim
