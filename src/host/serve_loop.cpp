/*
 * Drives the sessions and relays from one poll loop. Each turn counts the running sessions,
 * applies the deadlines, builds the poll set, waits, and hands the results back in the order the
 * set was built. Ending escalates through one shared deadline: a quit post, SIGTERM after the
 * cancel grace, SIGKILL five seconds later. The loop returns once no session is running, or when
 * poll fails for a reason other than a signal.
 */
#include "host/serve_loop.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "platform/signal_pipe.h"
#include "platform/tick_clock.h"

namespace tarsel::host {
namespace {

constexpr std::chrono::seconds kTerminatedGrace{5};  // a terminated server's time to go

// Rounds up so that poll does not wake just short of the deadline and spin on a zero timeout:
// 1,500,000 ns left gives 2 ms. The cap of a minute keeps the value within an int; the next turn
// computes the rest.
int MsUntil(uint64_t deadlineNs, uint64_t nowNs) {
  if (deadlineNs <= nowNs) return 0;
  return static_cast<int>(std::min<uint64_t>((deadlineNs - nowNs + 999999) / 1000000, 60000));
}

// Negative means no timeout, as for poll, so it must not win the minimum: -1 and 200 give 200.
int EarliestTimeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

ServeResult ServeUntilDone(std::vector<ServedServer>& servers, std::vector<ByteRelay*>& relays, int quitFd,
                           const ServeLimits& limits) {
  ServeResult result;
  uint64_t cancelDeadline = 0;  // 0: no cancel pending
  uint64_t peerDeadline = 0;
  bool terminated = false;
  const uint64_t startDeadline =
      limits.startTimeoutMs > 0 ? MonotonicNs() + NsOfMs(limits.startTimeoutMs) : 0;
  std::vector<pollfd> fds;
  // A repeated call posts the quit again but keeps the first deadline, so a second Ctrl-C does not
  // lengthen the grace.
  auto cancelAll = [&](uint64_t now) {
    for (ServedServer& s : servers)
      if (!s.session->Over()) s.session->PostQuit();
    if (!cancelDeadline) cancelDeadline = now + NsOfMs(limits.cancelGraceMs);
  };

  for (;;) {
    size_t running = 0;
    for (ServedServer& s : servers) running += s.session->Over() ? 0 : 1;
    if (running == 0) return result;
    uint64_t now = MonotonicNs();
    if (limits.peerGraceMs >= 0 && running < servers.size() && !peerDeadline)
      peerDeadline = now + NsOfMs(limits.peerGraceMs);
    if (peerDeadline && now >= peerDeadline && !cancelDeadline) cancelAll(now);
    bool awaitingStart = false;  // a session whose remote side has not started yet
    for (ServedServer& s : servers) {
      if (!startDeadline || s.session->Over() || s.startTimedOut || s.session->Totals().remoteStarted) continue;
      if (now < startDeadline) {
        awaitingStart = true;
        continue;
      }
      s.startTimedOut = true;
      s.session->PostQuit();
      if (!cancelDeadline) cancelDeadline = now + NsOfMs(limits.cancelGraceMs);
    }
    if (cancelDeadline && now >= cancelDeadline && !terminated) {
      // The server did not finish its cancel: end it; its link closes and the session is over.
      for (ServedServer& s : servers)
        if (!s.session->Over() && s.pid > 0) kill(s.pid, SIGTERM);
      terminated = true;
      cancelDeadline = now + NsOf(kTerminatedGrace);  // then give up on it
    } else if (terminated && cancelDeadline && now >= cancelDeadline) {
      for (ServedServer& s : servers)
        if (!s.session->Over() && s.pid > 0) kill(s.pid, SIGKILL);
      // The value stays nonzero so that cancelAll cannot start a new grace.
      cancelDeadline = ~0ull;  // a killed server's link closes at once; nothing left to time
    }

    fds.clear();
    int timeout = -1;
    for (ServedServer& s : servers)
      fds.push_back({s.session->Fd(), static_cast<short>(POLLIN | (s.session->WantsWrite() ? POLLOUT : 0)), 0});
    for (ByteRelay* r : relays) {
      pollfd a{}, b{};
      timeout = EarliestTimeout(timeout, r->Prepare(a, b, now));
      fds.push_back(a);
      fds.push_back(b);
    }
    fds.push_back({quitFd, POLLIN, 0});
    if (cancelDeadline && cancelDeadline != ~0ull) timeout = EarliestTimeout(timeout, MsUntil(cancelDeadline, now));
    if (peerDeadline && !cancelDeadline) timeout = EarliestTimeout(timeout, MsUntil(peerDeadline, now));
    if (awaitingStart) timeout = EarliestTimeout(timeout, MsUntil(startDeadline, now));

    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return result;
    now = MonotonicNs();
    // Walks fds in the order it was filled: one entry per server, two per relay, then quitFd. With
    // two servers and one relay the quit entry is at index 4.
    size_t i = 0;
    for (ServedServer& s : servers) {
      const pollfd& p = fds[i++];
      if (p.fd < 0 || s.session->Over()) continue;
      if (p.revents & POLLOUT) s.session->OnWritable();
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) s.session->OnReadable();
    }
    for (ByteRelay* r : relays) {
      r->Service(fds[i], fds[i + 1], now);
      i += 2;
    }
    // Signals interrupt poll (EINTR) or show on the pipe: check every turn.
    if (TakeQuitSignal() || (quitFd >= 0 && (fds[i].revents & POLLIN))) {
      result.interrupted = true;
      cancelAll(now);
    }
  }
}

}  // namespace tarsel::host
