// The production waiter: a source that went away must not end every wait at once; a quiet wait
// vouches for its sources only briefly.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/waiter.h"

namespace tarsel {
namespace {

TEST(PollWaiter, SourceThatWentAwayIsLeftOut) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);  // sv[0] now reads end-of-file for ever: poll() reports it at once, every time
  bool gone = false;
  PollWaiter w;
  w.AddWakeSource([&] { return gone ? -1 : sv[0]; });
  auto t0 = std::chrono::steady_clock::now();
  w.Wait(0, 10000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "a readable source ends the wait";
  gone = true;
  t0 = std::chrono::steady_clock::now();
  w.Wait(0, 100);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100)) << "left out: the wait sleeps";
  close(sv[0]);
}

// The message pump skips reading the sources after a quiet wait: that may only happen when the
// wait really saw nothing on them, and only for a moment after it.
TEST(PollWaiter, SourcesQuietOnlyRightAfterAWaitThatSawNoInput) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  bool queued = false;
  PollWaiter w;
  EXPECT_FALSE(w.SourcesQuiet()) << "no wait yet";
  w.AddWakeSource(sv[0], [&] { return queued; });
  w.Wait(0, 1);
  EXPECT_TRUE(w.SourcesQuiet());
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  w.Wait(0, 10000);
  EXPECT_FALSE(w.SourcesQuiet()) << "the source had input";
  char c;
  ASSERT_EQ(read(sv[0], &c, 1), 1);
  queued = true;
  w.Wait(0, 1);
  EXPECT_FALSE(w.SourcesQuiet()) << "input the source holds already counts";
  queued = false;
  w.Wait(0, 1);
  EXPECT_TRUE(w.SourcesQuiet());
  usleep(30000);
  EXPECT_FALSE(w.SourcesQuiet()) << "a quiet wait vouches for its sources only briefly";
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
}  // namespace tarsel
