// The live progress line as a terminal program's window receives it (CR-redrawn, erased with
// spaces): what it reads between two files of a session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/progress_display.h"

namespace tarsel::host {
namespace {

struct Captured {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  ~Captured() {
    if (f) std::fclose(f);
    std::free(buf);
  }
  std::string Text() {
    std::fflush(f);
    return std::string(buf, size);
  }
};

// After a file's outcome the line shows the session's status, not the finished file's name with a
// counter back at 0 B (which reads as a new transfer); the next file brings its counter back.
TEST(ProgressBar, BetweenFilesOnlyTheStatusShows) {
  Captured out;
  DisplayOptions o;
  o.textOut = out.f;
  o.progress = ProgressMode::kBar;
  ProgressDisplay d(o);
  SessionTotals t;
  HostEvent e;
  e.kind = HostEventKind::kFileInfo;
  e.path = e.name = "a.bin";
  t.currentName = "a.bin";
  t.currentTotal = 1000;
  d.OnEvent(e, "receive", t);
  e = HostEvent{};
  e.kind = HostEventKind::kStatus;
  e.text = t.lastStatus = "Receiving a.bin";
  d.OnEvent(e, "receive", t);
  ASSERT_NE(out.Text().find("receive: a.bin  0 B / 1000 B (0%)  Receiving a.bin"), std::string::npos) << out.Text();

  e = HostEvent{};
  e.kind = HostEventKind::kFileDone;
  t.currentDone = 0;  // the host's counter starts again for the next file
  d.OnEvent(e, "receive", t);
  const size_t afterDone = out.Text().size();
  e = HostEvent{};
  e.kind = HostEventKind::kStatus;
  e.text = t.lastStatus = "Ending file transfer";
  d.OnEvent(e, "receive", t);
  const std::string tail = out.Text().substr(afterDone);
  EXPECT_NE(tail.find("\rreceive: Ending file transfer"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("a.bin"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("0 B"), std::string::npos) << tail;

  // An empty status between files draws nothing at all.
  const size_t beforeEmpty = out.Text().size();
  e.text = t.lastStatus = "";
  d.OnEvent(e, "receive", t);
  EXPECT_EQ(out.Text().size(), beforeEmpty);
}

}  // namespace
}  // namespace tarsel::host

namespace tarsel::host {
namespace {

// A sender's counts run ahead of the line by what its queues took at the start: the rate shown
// is that of the last seconds, the line's rate once the queues are full, not the start's burst.
TEST(ProgressRate, TheWindowShowsTheLineRateNotTheQueuesFilling) {
  constexpr uint64_t kMs = 1000000;
  RateWindow w;
  EXPECT_EQ(w.Rate(), 0);
  w.Add(0, 0);
  w.Add(50 * kMs, 16384);  // the queues filled at once
  EXPECT_EQ(w.Rate(), 0) << "no rate from a twentieth of a second";
  // Then 11,520 bytes a second, reported every 100 ms, for 6 s.
  uint64_t bytes = 16384;
  for (uint64_t t = 150; t <= 6050; t += 100) w.Add(t * kMs, bytes += 1152);
  EXPECT_NEAR(w.Rate(), 11520, 1);
  // Counted from the start, as before, it reads more than the line carries.
  EXPECT_GT(bytes / 6.05, 11520 * 1.2);
  // A resend that goes back starts the window again.
  w.Add(6150 * kMs, 1000);
  w.Add(6650 * kMs, 6760);
  EXPECT_NEAR(w.Rate(), 11520, 1);
}

}  // namespace
}  // namespace tarsel::host

namespace tarsel::host {
namespace {

// The file lines for the ways a file ends, and a display whose text has nowhere to go (--events
// on stderr): nothing but JSON reaches the events stream, errors and the summary included.
TEST(ProgressLines, FileOutcomesAndAJsonOnlyStream) {
  struct Case {
    HostEvent event;
    const char* name;  // the session's current name
    const char* line;
  };
  HostEvent failed, refused, early;
  failed.kind = refused.kind = early.kind = HostEventKind::kFileFailed;
  failed.text = "Write error";
  refused.text = "as it exists (--existing refuse)";
  refused.skipped = true;
  early.text = "Bad block";
  const Case cases[] = {
      {failed, "a.bin", "receive: a.bin failed: Write error\n"},
      {refused, "a.bin", "receive: a.bin skipped as it exists (--existing refuse)\n"},
      {early, "", "receive: failed before a file was named: Bad block\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Captured out;
    DisplayOptions o;
    o.textOut = out.f;
    o.progress = ProgressMode::kNone;
    ProgressDisplay d(o);
    SessionTotals t;
    t.currentName = c.name;
    d.OnEvent(c.event, "receive", t);
    EXPECT_EQ(out.Text(), c.line);
  }
  Captured events;
  DisplayOptions o;
  o.events = true;
  o.eventsOut = events.f;
  o.textOut = nullptr;
  o.progress = ProgressMode::kBar;
  ProgressDisplay d(o);
  SessionTotals t;
  t.currentName = "a.bin";
  d.Line("send with zmodem on stdin/stdout");
  d.OnEvent(failed, "send", t);
  d.Error("cannot start the server");
  SummaryFigures f;
  f.outcome = "failed";
  d.Summary("send", f, FormatSummary(f), "failed: x", {});
  d.Finish();
  const std::string text = events.Text();
  size_t lines = 0;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
    EXPECT_EQ(text[at], '{') << text;
    EXPECT_EQ(text[nl - 1], '}') << text;
  }
  EXPECT_EQ(lines, 3u) << text;
  EXPECT_NE(text.find(R"("event":"error","text":"cannot start the server")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("event":"summary")"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarsel::host

namespace tarsel::host {
namespace {

// Through a pipe the bar is redrawn with CR and blanked with spaces; a viewer that does not go
// back shows every version. Two sessions on one display (loop) do not take turns on it, and a
// bar that would hold only the label is not drawn.
TEST(ProgressBar, OneSessionDrawsAndNeverJustALabel) {
  Captured out;
  DisplayOptions o;
  o.textOut = out.f;
  o.progress = ProgressMode::kBar;
  o.barLabel = "receive";
  ProgressDisplay d(o);
  SessionTotals t;
  HostEvent size;
  size.kind = HostEventKind::kTotalSize;
  d.OnEvent(size, "receive", t);  // no file yet, no status: only "receive: "
  EXPECT_EQ(out.Text(), "");
  HostEvent info;
  info.kind = HostEventKind::kFileInfo;
  info.name = info.path = "a.bin";
  t.currentName = "a.bin";
  t.currentTotal = 1000;
  d.OnEvent(info, "send", t);
  d.OnEvent(info, "receive", t);
  HostEvent done;
  done.kind = HostEventKind::kBytesDone;
  t.currentDone = 500;
  d.OnEvent(done, "send", t);
  EXPECT_EQ(out.Text().find("\rsend: a.bin"), std::string::npos) << out.Text();
  d.OnEvent(done, "receive", t);
  EXPECT_NE(out.Text().find("\rreceive: a.bin  500 B / 1000 B (50%)"), std::string::npos) << out.Text();
}

}  // namespace
}  // namespace tarsel::host
