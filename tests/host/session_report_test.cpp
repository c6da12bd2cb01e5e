// The summary's outcome word, the failure line and the exit decision, read from one set of facts.
#include "host/session_report.h"

#include <gtest/gtest.h>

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
       "the transfer never started (no usable answer from the remote side in 110 s); last status \"Timeout\"; "
       "completion code 13"},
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
  }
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
