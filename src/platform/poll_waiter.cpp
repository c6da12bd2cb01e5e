#include <poll.h>

#include <algorithm>
#include <climits>

#include "platform/serial_device.h"
#include "platform/tick_clock.h"
#include "platform/waiter.h"

namespace tarsel {
namespace {

// How long a quiet poll() vouches for the sources. Engines that never wait (a fast line that
// takes every write) still have their messages read this often.
constexpr uint64_t kQuietForNs = 20'000'000;

}  // namespace

void PollWaiter::AddWakeSource(int fd, std::function<bool()> pending) {
  if (fd < 0) return;
  RemoveWakeSource(fd);
  sources_.push_back({fd, {}, std::move(pending)});
}

void PollWaiter::AddWakeSource(std::function<int()> fd, std::function<bool()> pending) {
  sources_.push_back({-1, std::move(fd), std::move(pending)});
}

void PollWaiter::RemoveWakeSource(int fd) {
  sources_.erase(std::remove_if(sources_.begin(), sources_.end(), [fd](const Source& s) { return !s.fdNow && s.fd == fd; }),
                 sources_.end());
}

void PollWaiter::Wait(unsigned what, uint32_t timeoutMs) {
  pollfd fds[8];
  nfds_t n = 0;
  nfds_t firstSource = 0;
  bool pending = false;
  int timeout = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
  // A line that is gone would report POLLHUP at once, forever: leave it out, so the wait sleeps.
  if (port_ && port_->PollFd() >= 0 && !port_->Gone() && (what & (kWaitPortReadable | kWaitPortWritable))) {
    short ev = 0;
    if (what & kWaitPortReadable) ev |= POLLIN;
    if (what & kWaitPortWritable) ev |= POLLOUT;
    fds[n++] = {port_->PollFd(), ev, 0};
    firstSource = n;
  }
  for (const Source& s : sources_) {
    if (n == sizeof fds / sizeof fds[0]) break;
    int fd = s.fdNow ? s.fdNow() : s.fd;
    if (fd < 0) continue;
    if (s.pending && s.pending()) {
      timeout = 0;
      pending = true;
    }
    fds[n++] = {fd, POLLIN, 0};
  }
  int ready = poll(fds, n, timeout);  // EINTR (a signal) simply ends the turn
  bool quiet = ready >= 0 && !pending;
  for (nfds_t i = firstSource; i < n && quiet; ++i) quiet = fds[i].revents == 0;
  quietAtNs_ = quiet ? MonotonicNs() : 0;
}

bool PollWaiter::SourcesQuiet() const { return quietAtNs_ != 0 && MonotonicNs() - quietAtNs_ < kQuietForNs; }

bool PollWaiter::LookSourcesQuiet() {
  if (SourcesQuiet()) return true;
  Wait(0, 0);
  return SourcesQuiet();
}

}  // namespace tarsel
