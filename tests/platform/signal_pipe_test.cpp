// SIGINT, SIGTERM and SIGHUP as the quit message: each is taken exactly once, and the pipe that
// wakes the waits is readable until it is.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "platform/signal_pipe.h"

namespace tarsel {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(QuitSignals, EachSignalIsTakenOnceAndWakesThePipe) {
  int fd = InstallQuitSignals();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(TakeQuitSignal());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(raise(sig), 0);
    EXPECT_TRUE(Readable(fd)) << "a wait must wake for it";
    EXPECT_TRUE(TakeQuitSignal());
    EXPECT_FALSE(Readable(fd));
    EXPECT_FALSE(TakeQuitSignal()) << "taken once";
  }
  raise(SIGTERM);
  raise(SIGTERM);
  EXPECT_TRUE(TakeQuitSignal());
  EXPECT_FALSE(TakeQuitSignal()) << "two signals before a look are one quit";
}

}  // namespace
}  // namespace tarsel
