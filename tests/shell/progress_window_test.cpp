// The progress window model: field texts, the clock, the bar, and what the host is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/host_rig.h"
#include "harness/scripted_host.h"
#include "platform/progress_view.h"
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

namespace tarsel::sim {
namespace {

// What a view was given for the transferred-bytes field.
struct FieldView final : ProgressView {
  void Create(int, uint16_t) override {}
  void Show() override {}
  void Destroy() override {}
  void SetTitle(const std::string&) override {}
  void SetField(int id, const std::string& text) override {
    if (id == 101) transferred.push_back(text);
  }
  void RepaintBar(uint32_t, uint32_t) override {}
  int Pump() override { return 0; }
  int PollFd() const override { return -1; }
  bool EventsQueued() const override { return false; }
  void MessageBox(const std::string&, const std::string&, int) override {}
  void Beep(int) override {}
  std::vector<std::string> transferred;
};

// A window on screen shows every report. A hidden one gets its texts made only when they are
// looked at: the model read, or the window shown, which then shows the last report's figures.
TEST(ProgressWindow, HiddenWindowsFormatProgressOnlyWhenLookedAt) {
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "on screen" : "hidden");
    Rig r;
    FieldView view;
    r.s.view = &view;
    r.s.window.shown = shown;
    ReportFileSize(r.s, 5000);
    StartFileClock(r.s);
    view.transferred.clear();
    ReportProgress(r.s, 1024, 512);  // the clock starts at the first report
    r.clock.Advance(3000);
    ReportProgress(r.s, 2048, 1024);
    const std::vector<std::string> onScreen = {"1024 bytes", "2048 bytes"};
    EXPECT_EQ(view.transferred, shown ? onScreen : std::vector<std::string>());
    EXPECT_EQ(r.host.Count(HC_BYTES_DONE), 2);
    if (!shown) {
      ShowProgressWindow(r.s);
      EXPECT_EQ(view.transferred, std::vector<std::string>(1, "2048 bytes"));
    }
    EXPECT_EQ(r.s.window.Field(101), "2048 bytes");
    EXPECT_EQ(r.s.window.Field(105), "1024");
    r.clock.Advance(5000);  // the elapsed time is the one of the report, not of the look
    EXPECT_EQ(r.s.window.Field(104), "00:00:03");
    // A field set after the report is not overwritten by the report's pending texts.
    StartFileClock(r.s);
    EXPECT_EQ(r.s.window.Field(101), "");
  }
}

}  // namespace
}  // namespace tarsel::sim
