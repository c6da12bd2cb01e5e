/*
 * Runs one complete loopback transfer per file, each on a fresh cable. The receiving server holds
 * slave A and a thread plays the sending host on slave B, while the calling thread relays bytes
 * between the two masters and serves the receiver. After serving ends, relaying goes on until the
 * host finishes or its grace time runs out; then the thread is joined and the copy compared.
 */
#include "host/loop_bplus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "bplus_remote/bplus_host.h"
#include "host/byte_relay.h"
#include "host/command_session.h"
#include "host/file_compare.h"
#include "host/loop_cable.h"
#include "host/serve_loop.h"

namespace tarsel::host {

int LoopBPlus(const LoopOptions& o, const std::vector<std::string>& files, const std::string& dest,
              ProgressDisplay& display) {
  int status = kExitOk;
  for (const std::string& file : files) {
    Cable cable;
    if (!cable.Open()) return kExitFailed;
    int mA = cable.masterA.fd, sA = cable.slaveA.fd, mB = cable.masterB.fd, sB = cable.slaveB.fd;
    OwnedFd& masterB = cable.masterB;
    // Cable::Open makes only the masters non-blocking; the host's end gets the flag here.
    fcntl(sB, F_SETFL, fcntl(sB, F_GETFL) | O_NONBLOCK);
    ByteRelay aToB(mA, mB, o.rate), bToA(mB, mA, o.rate);
    HostSessionConfig rc = BaseConfig(o, kDirectionReceive);
    rc.existing = o.existing;
    rc.destDir = dest;
    Running receiver;
    receiver.tempDest = o.dir.empty();
    if (!Start(receiver, "receive", sA, rc, o, dest, display)) return kExitFailed;
    BPlusHostRequest q;
    q.direction = 'D';
    q.localPath = file;
    q.remoteName = std::filesystem::path(file).filename().string().substr(0, 63);
    BPlusHostResult hostResult;
    std::atomic<bool> peerDone{false};
    std::thread peer([&] {
      FdBPlusHostIo io(sB);
      hostResult = RunBPlusHost(io, BPlusHostOptions{}, q);
      peerDone = true;
    });
    int rcode = Serve({&receiver}, {&aToB, &bToA}, display, -1, o);
    // The server's last answer may still be on the cable: relay until the host is done (bounded).
    for (uint64_t until = MonotonicNs() + kLoopPeerGraceMs * 1000000ull; !peerDone && MonotonicNs() < until;) {
      pollfd fds[4];
      uint64_t now = MonotonicNs();
      aToB.Prepare(fds[0], fds[1], now);
      bToA.Prepare(fds[2], fds[3], now);
      // The 20 ms limit lets the loop notice peerDone or the deadline on a silent line.
      poll(fds, 4, 20);
      now = MonotonicNs();
      aToB.Service(fds[0], fds[1], now);
      bToA.Service(fds[2], fds[3], now);
    }
    close(masterB.fd);  // a host still waiting sees the line hang up
    // The destructor of OwnedFd closes any descriptor that is not negative, so -1 prevents a
    // second close of a number that may be reused by then.
    masterB.fd = -1;
    peer.join();
    const std::string note = hostResult.ok ? "" : " (B+ host: " + hostResult.error + ")";
    const std::vector<std::string> shown{o.files.empty() ? std::string("sample.bin") : file};  // its directory goes
    bool match = CompareAndReport({file}, receiver.receivedPaths, dest, false, note, display,
                                  o.existing == ExistingPolicy::kRefuse, &shown);
    // A server failure replaces the status so far; a mismatch only replaces kExitOk, and the
    // remaining files still run.
    if (rcode != kExitOk) status = rcode;
    else if (!match && status == kExitOk) status = kExitFailed;
    if (rcode == kExitInterrupted) break;
  }
  if (!o.dir.empty()) display.Line("tarsel: loop: received files are in " + dest);
  return status;
}

}  // namespace tarsel::host
