#include "platform/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace tarsel {
namespace {

int gPipe[2] = {-1, -1};
// Set before the pipe is written: lets TakeQuitSignal, which runs on every wait turn, answer
// without a system call when no signal came.
volatile sig_atomic_t gSignalled = 0;

void OnQuitSignal(int) {
  int saved = errno;
  gSignalled = 1;
  char b = 'q';
  [[maybe_unused]] ssize_t r = write(gPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

int InstallQuitSignals() {
  if (gPipe[0] >= 0) return gPipe[0];
  if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa{};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a vanished peer shows as a failed write, not a dead process
  return gPipe[0];
}

bool TakeQuitSignal() {
  if (gPipe[0] < 0 || !gSignalled) return false;
  gSignalled = 0;  // a signal from here on sets it again and is taken next time
  char buf[64];
  while (read(gPipe[0], buf, sizeof buf) > 0) {
  }
  return true;
}

}  // namespace tarsel
