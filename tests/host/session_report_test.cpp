// The summary's outcome word, the failure line and the exit decision, read from one set of facts.
#include "host/session_report.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "host/progress_display.h"
#include "host/protocol_names.h"

namespace tarsel::host {
namespace {

TEST(SessionReport, WordReasonAndFailureAgree) {
  auto facts = [](uint16_t protocol, uint16_t completion, uint32_t ok, uint32_t failed, bool started) {
    SessionFacts f;
    f.protocol = protocol;
    f.completion = completion;
    f.seconds = 110.4;
    f.totals.filesOk = ok;
    f.totals.filesFailed = failed;
    f.totals.remoteStarted = started;
    return f;
  };
  SessionFacts quiet = facts(kKermit, HC_SESSION_FAILED, 0, 0, false);
  quiet.totals.lastStatus = "Timeout";
  SessionFacts silent = facts(kKermit, HC_SESSION_FAILED, 0, 0, false);
  SessionFacts remoteError = silent;  // C-Kermit's resend, refused with an E packet of its own
  remoteError.totals.lastStatus = "Aborting:?RESEND capabilities not negotiated?";
  SessionFacts cancelled = facts(kZModem, HC_SESSION_FAILED, 0, 1, true);
  cancelled.interrupted = true;
  SessionFacts bounded = facts(1, HC_SESSION_FAILED, 0, 1, false);
  bounded.startTimedOut = true;
  bounded.startTimeoutS = 60;
  SessionFacts windowCancel = facts(kZModem, HC_SESSION_FAILED, 0, 0, false);
  windowCancel.totals.serverCancelled = true;
  SessionFacts boundedCancelMark = bounded;  // the server marks the cancel that tarsel asked for
  boundedCancelMark.totals.serverCancelled = true;
  SessionFacts boundedUnfinished = bounded;  // the server was stopped before it posted its code
  boundedUnfinished.completion = 0;
  SessionFacts cancelledUnfinished = cancelled;
  cancelledUnfinished.completion = 0;
  SessionFacts canceledByPeer = facts(1, HC_SESSION_FAILED, 0, 1, true);
  canceledByPeer.totals.lastStatus = "Receiver canceled";
  // The server completed the session, but nothing marked the remote's start (a ZModem receiver
  // that skipped one file and failed the other): it did answer.
  SessionFacts answeredUnmarked = facts(kZModem, HC_SESSION_OK, 0, 1, false);
  SessionFacts killed = facts(kZModem, 0, 0, 1, true);
  killed.serverStatus = SIGKILL;  // as waitpid reports a SIGKILL
  killed.lineTidied = true;
  SessionFacts skippedOnly = facts(kZModem, HC_SESSION_OK, 1, 0, true);
  skippedOnly.totals.filesSkipped = 1;
  SessionFacts bplusSkipped = facts(kBPlus, HC_SESSION_OK, 0, 0, true);
  bplusSkipped.totals.filesSkipped = 1;
  struct Case {
    const char* name;
    SessionFacts facts;
    const char* word;
    const char* reason;  // a part of it; "" = no reason at all
  } cases[] = {
      {"all files through", facts(kZModem, HC_SESSION_OK, 2, 0, true), "complete", ""},
      {"a refused file in a batch that went on", facts(kZModem, HC_SESSION_OK, 1, 1, true), "failed",
       "failed: 1 of 2 files did not arrive"},
      {"no remote side until the server gave up", quiet, "failed",
       "the transfer never started in 110 s; last status \"Timeout\"; completion code 13"},
      {"no remote side and no status", silent, "failed",
       "the transfer never started (no usable answer from the remote side in 110 s); completion code 13"},
      {"the remote answered with its own error before any file", remoteError, "failed",
       "the transfer never started in 110 s; last status \"Aborting:?RESEND capabilities not negotiated?\""},
      {"B+ with no file at all", facts(kBPlus, HC_SESSION_OK, 0, 0, false), "failed",
       "failed: the remote host requested no transfer in 110 s (B+ transfers are run by a B+ host"},
      {"B+ whose file went through", facts(kBPlus, HC_SESSION_OK, 1, 0, true), "complete", ""},
      {"the remote side cancelled", canceledByPeer, "failed", "failed: Receiver canceled; completion code 13"},
      {"Ctrl-C", cancelled, "cancelled", "cancelled: the remote side was told"},
      {"the start bound ran out", bounded, "failed", "no answer from the remote side within 60 s (--start-timeout)"},
      {"the start bound ran out, the server stopped unfinished", boundedUnfinished, "failed",
       "(--start-timeout); the server did not finish its cancel and was stopped: the remote side may not have been told"},
      {"Ctrl-C, the server stopped unfinished", cancelledUnfinished, "cancelled",
       "cancelled: the server did not finish its cancel"},
      {"cancelled in the server's window", windowCancel, "cancelled", "cancelled: the remote side was told"},
      {"the start bound ran out, the server's cancel marked", boundedCancelMark, "failed", "(--start-timeout)"},
      {"no completion code", facts(kZModem, 0, 0, 0, true), "failed", "without a completion code"},
      {"completed, no start marker", answeredUnmarked, "failed", "failed: 1 of 1 file did not arrive"},
      {"the server was killed", killed, "failed",
       "failed: the transfer server was killed (signal 9, SIGKILL) without a completion code; the file in flight "
       "failed; tarsel told the remote side and restored the line"},
      {"a skipped file fails nothing", skippedOnly, "complete", ""},
      {"B+ whose only file was skipped as asked", bplusSkipped, "complete", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutcomeWord(c.facts), c.word);
    EXPECT_EQ(SessionFailed(c.facts), std::string(c.word) != "complete");
    EXPECT_EQ(SessionCancelled(c.facts), std::string(c.word) == "cancelled");
    std::string reason = FailureReason(c.facts);
    if (*c.reason == '\0') EXPECT_EQ(reason, "");
    else EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find("engine"), std::string::npos) << reason;
    // "failed" never stands beside the server's word for success, nor "never started" beside a
    // session the server completed.
    EXPECT_EQ(reason.find("completion code 5"), std::string::npos) << reason;
    if (c.facts.completion == HC_SESSION_OK) {
      EXPECT_EQ(reason.find("never started"), std::string::npos) << reason;
    }
  }
}

// The summary line and its event: the skipped and not-sent columns show when there are any.
TEST(SessionReport, SummaryColumns) {
  struct Case {
    uint32_t ok, failed, skipped, notSent;
    const char* line;
  } cases[] = {
      {2, 0, 0, 0, "tarsel: 2 files ok, 0 failed, 2.0 KiB in 2.0 s (1.0 KiB/s): complete"},
      {1, 0, 1, 0, "tarsel: 1 file ok, 0 failed, 1 skipped, 2.0 KiB in 2.0 s (1.0 KiB/s): complete"},
      {0, 1, 0, 2, "tarsel: 0 files ok, 1 failed, 2 not sent, 2.0 KiB in 2.0 s (1.0 KiB/s): complete"},
  };
  for (const Case& c : cases) {
    SummaryFigures f;
    f.filesOk = c.ok;
    f.filesFailed = c.failed;
    f.filesSkipped = c.skipped;
    f.notSent = c.notSent;
    f.bytes = 2048;
    f.seconds = 2;
    f.outcome = "complete";
    EXPECT_EQ(FormatSummary(f), c.line);
  }
  SummaryFigures f;
  f.filesOk = 1;
  f.filesSkipped = 1;
  f.bytes = 10;
  f.seconds = 0.5;
  f.outcome = "failed";
  f.keptPartial = "in/a \"b\".bin";
  EXPECT_EQ(SummaryJson(f, "send", 1.25, "failed: x", {"c.bin"}),
            R"({"t":1.250,"session":"send","event":"summary","files_ok":1,"files_failed":0,"files_skipped":1,)"
            R"("bytes":10,"seconds":0.500,"outcome":"failed","reason":"failed: x","partial":"in/a \"b\".bin",)"
            R"("not_sent":["c.bin"]})");
}

// The start line names the command and the protocol once.
TEST(SessionReport, StartLine) {
  EXPECT_EQ(SessionStartLine("send", kZModem, "/dev/ttyUSB0", 115200, 8, 'N'), "send with zmodem on /dev/ttyUSB0 (115200 8N1)");
  EXPECT_EQ(SessionStartLine("bplus", kBPlus, "", 0, 8, 'N'), "bplus on stdin/stdout");
}

// What counts as the remote side having started, per protocol and direction.
TEST(SessionReport, RemoteStartMarkers) {
  struct Case {
    HostEventKind kind;
    uint16_t protocol, direction;
    bool started;
  } cases[] = {
      {HostEventKind::kBytesDone, kKermit, kDirectionSend, true},
      {HostEventKind::kClockStart, 0, kDirectionSend, true},     // the receiver's start character came
      {HostEventKind::kClockStart, 2, kDirectionReceive, false},  // the receiver's own clock
      {HostEventKind::kClockStart, kZModem, kDirectionSend, false},
      {HostEventKind::kFileInfo, 2, kDirectionReceive, false},  // XModem names the file before any block
      {HostEventKind::kFileInfo, 3, kDirectionReceive, true},   // a YModem header arrived
      {HostEventKind::kFileInfo, kZModem, kDirectionSend, false},
      {HostEventKind::kFileInfo, kBPlus, kDirectionSend, true},  // the B+ host asked for a file
      {HostEventKind::kStatus, kZModem, kDirectionReceive, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " p" + std::to_string(c.protocol) + " d" +
                 std::to_string(c.direction));
    EXPECT_EQ(MarksRemoteStart(c.kind, c.protocol, c.direction), c.started);
  }
}

}  // namespace
}  // namespace tarsel::host
