// The production waiter: a source that went away must not end every wait at once.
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

}  // namespace
}  // namespace tarsel
