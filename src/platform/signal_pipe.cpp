#include "platform/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace tarsel {
namespace {

int gPipe[2] = {-1, -1};

void OnQuitSignal(int) {
  int saved = errno;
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
  if (gPipe[0] < 0) return false;
  char buf[64];
  bool got = false;
  while (read(gPipe[0], buf, sizeof buf) > 0) got = true;
  return got;
}

}  // namespace tarsel
