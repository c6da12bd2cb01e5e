// Sessions of the real server stopped at seeded moments, every protocol and direction, by the
// host's quit post and by SIGTERM, over a paced pty cable with our own server as the remote side.
#include <gtest/gtest.h>

#include "cancel_harness.h"

namespace tarsel::e2e {
namespace {

// Every protocol both ways (B+: an upload and a download, the B+ host deciding).
std::vector<CancelCase> EveryProtocolBothWays(StopBy by, uint32_t seedBase) {
  std::vector<CancelCase> cases;
  for (uint16_t p = 0; p < 8; ++p)
    for (bool sends : {true, false}) cases.push_back({p, sends, by, seedBase + p * 2u + (sends ? 0u : 1u)});
  return cases;
}

// The abort sequence once and last on the line, the line's settings back byte for byte, the
// failure code to the host, the server ended by itself within `exitLimitMs` of the stop, and no
// process left.
void CheckStopped(const CancelReport& r, bool hostRemains, double exitLimitMs) {
  SCOPED_TRACE(r.Describe());
  EXPECT_EQ(r.notes, "");
  EXPECT_EQ(r.leftovers, "");
  EXPECT_TRUE(r.stopped) << "the session ended before the moment: no stop was tested";
  ASSERT_TRUE(r.serverExited);
  EXPECT_TRUE(WIFEXITED(r.serverStatus) && WEXITSTATUS(r.serverStatus) == 0)
      << "the server did not end by itself: status " << r.serverStatus;
  EXPECT_EQ(r.abortCount, 1);
  EXPECT_TRUE(r.endsWithAbort) << "the server wrote after its abort sequence";
  EXPECT_TRUE(r.termiosSame) << "the line's settings were not put back exactly";
  if (hostRemains) {
    EXPECT_EQ(r.completion, HC_SESSION_FAILED);
  }
  EXPECT_GE(r.stopToExitMs, 0);
  EXPECT_LE(r.stopToExitMs, exitLimitMs);
  EXPECT_TRUE(r.peerExited);
}

void RunAndCheck(StopBy by, uint32_t seedOffset) {
  const uint32_t seed = BaseSeed() + seedOffset;
  std::printf("seed base %u (TARSEL_CANCEL_SEED=%u repeats these moments)\n", seed - seedOffset, seed - seedOffset);
  CancelOptions o;
  std::vector<CancelReport> reports = RunAllStopped(EveryProtocolBothWays(by, seed), o);
  for (const CancelReport& r : reports) {
    std::printf("  %s\n", r.Describe().c_str());
    // The abort sequence goes out drained, then 2 s of silence from the remote side; what the
    // remote side still had on its way at 4000 bytes/s comes on top.
    CheckStopped(r, HostRemains(by), 8000);
  }
}

// A second stop while the server is in its abort sequence (swallowing what the remote side still
// sends): still one abort sequence, and the silence is no longer waited for.
TEST(StoppedSessions, SecondStopDuringTheAbortSequence) {
  const uint32_t seed = BaseSeed() + 300;
  std::printf("seed base %u (TARSEL_CANCEL_SEED=%u repeats these moments)\n", seed - 300, seed - 300);
  std::vector<CancelCase> cases;
  for (uint16_t p = 0; p < 8; ++p)
    for (bool sends : {true, false})
      cases.push_back({p, sends, (p + sends) % 2 ? StopBy::kQuitPost : StopBy::kSigterm, seed + p * 2u + (sends ? 0u : 1u)});
  CancelOptions o;
  o.repeatStopAfterMs = 1000;  // within the 2 s of silence the first stop waits for
  for (const CancelReport& r : RunAllStopped(cases, o)) {
    std::printf("  %s\n", r.Describe().c_str());
    // The first stop alone would have waited for 2 s of silence after the remote side's last byte.
    CheckStopped(r, true, 1900);
  }
}

// The line goes away under the server (its pty loses the other end: every read and write fails):
// whatever the engine was waiting for, the session ends at once, the file in flight and the
// session fail for that reason, and the host gets the failure code.
TEST(StoppedSessions, LineGoneEveryProtocolBothWays) {
  const uint32_t seed = BaseSeed() + 400;
  std::printf("seed base %u (TARSEL_CANCEL_SEED=%u repeats these moments)\n", seed - 400, seed - 400);
  for (const CancelReport& r : RunAllStopped(EveryProtocolBothWays(StopBy::kLineGone, seed), CancelOptions{})) {
    std::printf("  %s, failed file's status \"%s\"\n", r.Describe().c_str(), r.failedStatus.c_str());
    SCOPED_TRACE(r.Describe());
    EXPECT_EQ(r.notes, "");
    EXPECT_EQ(r.leftovers, "");
    EXPECT_TRUE(r.stopped) << "the session ended before the moment: no vanished line was tested";
    ASSERT_TRUE(r.serverExited);
    EXPECT_TRUE(WIFEXITED(r.serverStatus) && WEXITSTATUS(r.serverStatus) == 0) << "status " << r.serverStatus;
    EXPECT_EQ(r.completion, HC_SESSION_FAILED);
    EXPECT_EQ(r.lastStatus, "the line went away");
    if (!r.failedStatus.empty()) {
      EXPECT_EQ(r.failedStatus, "the line went away");
    }
    EXPECT_GE(r.stopToExitMs, 0);
    EXPECT_LE(r.stopToExitMs, 2000);
    EXPECT_TRUE(r.peerExited);
  }
}

TEST(StoppedSessions, QuitPostEveryProtocolBothWays) { RunAndCheck(StopBy::kQuitPost, 0); }
TEST(StoppedSessions, SigtermEveryProtocolBothWays) { RunAndCheck(StopBy::kSigterm, 100); }

}  // namespace
}  // namespace tarsel::e2e
