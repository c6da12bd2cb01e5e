#include <poll.h>

#include <algorithm>
#include <climits>

#include "platform/serial_device.h"
#include "platform/waiter.h"

namespace tarsel {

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
  int timeout = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
  // A line that is gone would report POLLHUP at once, forever: leave it out, so the wait sleeps.
  if (port_ && port_->PollFd() >= 0 && !port_->Gone() && (what & (kWaitPortReadable | kWaitPortWritable))) {
    short ev = 0;
    if (what & kWaitPortReadable) ev |= POLLIN;
    if (what & kWaitPortWritable) ev |= POLLOUT;
    fds[n++] = {port_->PollFd(), ev, 0};
  }
  for (const Source& s : sources_) {
    if (n == sizeof fds / sizeof fds[0]) break;
    int fd = s.fdNow ? s.fdNow() : s.fd;
    if (fd < 0) continue;
    if (s.pending && s.pending()) timeout = 0;
    fds[n++] = {fd, POLLIN, 0};
  }
  poll(fds, n, timeout);  // EINTR (a signal) simply ends the turn
}

}  // namespace tarsel
