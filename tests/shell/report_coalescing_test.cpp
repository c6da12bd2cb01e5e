// Coalesced progress reports (--progress-interval=MS after the handle): what the host is told and
// in which order, against a manual clock; and that a wait on the line still delivers a held report.
#include <gtest/gtest.h>

#include <string>

#include "harness/host_rig.h"
#include "harness/scripted_host.h"
#include "harness/sim_station.h"
#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"

namespace tarsel::sim {
namespace {

struct Rig : HostRig {
  Rig() : HostRig(50000) {}
  std::string trace;
  size_t seen = 0;

  // Appends what reached the host since the last look: p<bytes>, s'<text>', done, failed.
  void Look() {
    for (; seen < host.events.size(); ++seen) {
      const HostMessage& e = host.events[seen];
      if (e.code == HC_BYTES_DONE) trace += " p" + std::to_string(e.value);
      else if (e.code == HC_STATUS) trace += " s'" + e.text + "'";
      else if (e.code == HC_FILE_DONE) trace += " done";
      else if (e.code == HC_FILE_FAILED) trace += " failed";
      else trace += " ?" + std::to_string(e.code);
    }
  }
};

// One step: advance the clock by `ms`, then act. P report progress `value`; S status `text`;
// C start the file clock; D file done; F file failed; U a wait turn's pump (shown as "|");
// E the completion code (shown as "end").
struct Step {
  uint32_t ms;
  char what;
  uint32_t value = 0;
  const char* text = "";
};

TEST(ReportCoalescing, WhatTheHostIsTold) {
  struct Case {
    const char* name;
    uint32_t intervalMs;
    std::vector<Step> steps;
    const char* told;
  } cases[] = {
      {"off: every report and every status, as designed", 0,
       {{0, 'P', 1024}, {1, 'P', 2048}, {1, 'S', 0, ""}, {1, 'S', 0, ""}, {1, 'P', 3000}, {0, 'D'}},
       " p1024 p2048 s'' s'' p3000 done"},
      {"reports within the interval wait; the newest goes before the file's outcome", 100,
       {{0, 'P', 1024}, {10, 'P', 2048}, {10, 'P', 3072}, {10, 'P', 3100}, {0, 'D'}},
       " p1024 p3100 done"},
      {"a waiting report goes at the first pump once its time has come, not before", 100,
       {{0, 'P', 1}, {50, 'P', 2}, {20, 'U'}, {30, 'U'}, {10, 'P', 3}, {0, 'F'}},
       " p1 | p2 | p3 failed"},
      {"a report after the interval goes at once", 100,
       {{0, 'P', 1}, {100, 'P', 2}, {150, 'P', 3}, {99, 'P', 4}, {0, 'U'}},
       " p1 p2 p3 |"},
      {"each file's first report goes at once", 100,
       {{0, 'P', 500}, {5, 'D'}, {5, 'P', 10}, {5, 'P', 20}, {5, 'F'}, {5, 'P', 7}},
       " p500 done p10 p20 failed p7"},
      {"a status text goes after the report that waited", 100,
       {{0, 'P', 1}, {10, 'P', 2}, {0, 'S', 0, "Bad CRC"}, {10, 'P', 3}, {0, 'E'}},
       " p1 p2 s'Bad CRC' p3 end"},
      {"an empty status that would empty an empty status line again is not sent", 100,
       {{0, 'S', 0, ""}, {0, 'S', 0, ""}, {0, 'S', 0, "Timeout"}, {0, 'S', 0, ""}, {0, 'S', 0, ""},
        {0, 'C'}, {0, 'S', 0, ""}, {0, 'S', 0, "errorCount++"}, {0, 'S', 0, "errorCount++"}},
       " s'' s'Timeout' s'' s'cpsStart' s'' s'errorCount++' s'errorCount++'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.s.reports.intervalMs = c.intervalMs;
    for (const Step& st : c.steps) {
      r.clock.Advance(st.ms);
      switch (st.what) {
        case 'P': ReportProgress(r.s, st.value, 1024); break;
        case 'S': ReportStatus(r.s, st.text); break;
        case 'C': StartFileClock(r.s); break;
        case 'D': ReportFileDone(r.s); break;
        case 'F': ReportFileFailed(r.s); break;
        case 'U': PumpMessages(r.s); break;
        case 'E': PostCompletion(r.s, HC_SESSION_OK); break;
      }
      r.Look();
      if (st.what == 'U') r.trace += " |";
      if (st.what == 'E') r.trace += r.host.Completion() == HC_SESSION_OK ? " end" : " no-end";
    }
    EXPECT_EQ(r.trace, c.told);
  }
}

// An engine that reports and then waits for the line: the held report reaches the host when its
// time has come, not when the wait ends.
TEST(ReportCoalescing, AWaitForTheLineDeliversTheHeldReport) {
  SimWorld world(0);
  SimLine line(world, LineModel{});
  SimStation station{world, line.a()};
  Session& s = station.session;
  s.reports.intervalMs = 100;
  int got = 0;
  SpawnParty(world, [&] {
    CommOpenPort(s);
    ReportProgress(s, 1024, 1024);
    world.Sleep(30);
    ReportProgress(s, 2048, 1024);  // waits until 100 ms after the first
    got = CommGetByte(s, 5000);
  }).join();
  EXPECT_EQ(got, -1);
  std::vector<std::pair<uint32_t, uint32_t>> reports;  // (value, virtual ms)
  for (const HostMessage& e : station.host.events)
    if (e.code == HC_BYTES_DONE) reports.push_back({e.value, e.atMs});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (std::pair<uint32_t, uint32_t>{1024, 0}));
  EXPECT_EQ(reports[1], (std::pair<uint32_t, uint32_t>{2048, 100}));
}

}  // namespace
}  // namespace tarsel::sim
