// The progress window model: field texts, the clock, the bar, and what the host is told.
#include <gtest/gtest.h>

#include "harness/host_rig.h"
#include "harness/scripted_host.h"
#include "shell/host_link.h"
#include "shell/progress_window.h"

namespace tarsel::sim {
namespace {

struct Rig : HostRig {
  Rig() : HostRig(10000) {}
};

TEST(ProgressWindow, ElapsedTimeAndBlockSize) {
  struct Case {
    uint32_t elapsedMs;
    uint16_t block;
    const char* elapsed;
    const char* blockText;
  };
  const Case cases[] = {{999, 0, "", ""}, {1000, 128, "00:00:01", "128"}, {3725000, 1024, "01:02:05", "1024"},
                        {360000000, 1, "100:00:00", "1"}};
  for (const Case& c : cases) {
    Rig r;
    StartFileClock(r.s);
    r.clock.Advance(c.elapsedMs);
    ShowElapsedAndBlockSize(r.s, c.block);
    EXPECT_EQ(r.s.window.Field(104), c.elapsed) << c.elapsedMs;
    EXPECT_EQ(r.s.window.Field(105), c.blockText);
  }
}

TEST(ProgressWindow, ProgressRestartsTheClockOnlyFromZero) {
  Rig r;
  ReportFileSize(r.s, 5000);
  r.clock.Advance(4000);
  ReportProgress(r.s, 1024, 1024);  // first report: the clock starts here
  EXPECT_EQ(r.s.window.fileClockStart, 14000u);
  EXPECT_EQ(r.s.window.Field(101), "1024 bytes");
  EXPECT_EQ(r.s.window.Field(104), "");
  r.clock.Advance(2000);
  ReportProgress(r.s, 2048, 1024);
  EXPECT_EQ(r.s.window.fileClockStart, 14000u);
  EXPECT_EQ(r.s.window.Field(104), "00:00:02");
  EXPECT_EQ(r.s.window.transferredBytes, 2048u);
  EXPECT_EQ(r.host.Count(HC_BYTES_DONE), 2);
  EXPECT_EQ(r.host.events.back().value, 2048u);
}

TEST(ProgressWindow, UnannouncedSizeChangesNoFieldAndTellsNobody) {
  Rig r;
  ReportFileSize(r.s, 1234);
  EXPECT_EQ(r.s.window.Field(102), "1234 bytes");
  ReportFileSize(r.s, unannouncedSize);
  EXPECT_EQ(r.s.window.Field(102), "1234 bytes");
  EXPECT_EQ(r.s.window.totalBytes, unannouncedSize);
  EXPECT_EQ(r.host.Count(HC_TOTAL_SIZE), 1);
}

TEST(ProgressWindow, FileClockMarkerIsSentButNeverShown) {
  Rig r;
  ReportStatus(r.s, "Receiving");
  ReportFileSize(r.s, 10);
  StartFileClock(r.s);
  for (int id = 101; id <= 105; ++id) EXPECT_EQ(r.s.window.Field(id), "") << id;
  EXPECT_EQ(r.host.StatusTexts(), (std::vector<std::string>{"Receiving", "cpsStart"}));
}

TEST(ProgressWindow, BarFilledWidth) {
  struct Case {
    int width;
    uint32_t done, total;
    int64_t filled;
  };
  const Case cases[] = {
      {267, 0, 0, 0},             {267, 5, 0, 0},         {267, 50, 100, 133},
      {267, 100, 100, 267},       {267, 200, 100, 534},    // past the total: not clamped
      {267, 400000000u, 800000000u, 133},                  // hundreds of megabytes stay in proportion
      {267, 0xFFFFFFFFu, 0xFFFFFFFFu, 267},
      {267, 1000000, unannouncedSize, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(BarFilledWidth(c.width, c.done, c.total), c.filled) << c.done << "/" << c.total;
}

}  // namespace
}  // namespace tarsel::sim
