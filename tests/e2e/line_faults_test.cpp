// tarsel on a line that misbehaves outside the protocols: the line goes away in the middle of a
// transfer (a USB adapter unplugged), and bytes another program left on the line before the
// session started. Two tarsel runs over a pty cable (two pty pairs joined by a relay), or one
// against rz.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <functional>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"
#include "e2e_support.h"

namespace tarsel::e2e {
namespace {

// Ten CAN and ten BS: what a program that aborts a transfer leaves on the line.
const std::string kStaleAbort = std::string(10, '\x18') + std::string(10, '\x08');

// A tarsel run in the background, in `cwd`, its stderr kept.
struct Background {
  pid_t pid = -1;
  int err = -1;
  std::string errText;
  int status = -1;
  uint64_t exitNs = 0;

  Background(const std::vector<std::string>& args, const std::string& cwd) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(p[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    err = p[0];
    fcntl(err, F_SETFL, fcntl(err, F_GETFL) | O_NONBLOCK);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool Exited() const { return exitNs != 0; }
  void Check() {
    for (char buf[1024];;) {
      ssize_t n = err >= 0 ? read(err, buf, sizeof buf) : -1;
      if (n <= 0) break;
      errText.append(buf, static_cast<size_t>(n));
    }
    if (pid > 0 && !Exited() && waitpid(pid, &status, WNOHANG) == pid) exitNs = host::MonotonicNs();
  }
  int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  ~Background() {
    if (pid > 0 && !Exited()) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (err >= 0) close(err);
  }
};

// Relays between the two masters at `rate` bytes/s until every run has ended or `limitMs` passed;
// `tick` runs on every turn (it may close a master: set it to -1 and the relay stops).
void RelayUntilEnded(int& a, int& b, uint32_t rate, std::vector<Background*> runs, int limitMs,
                     const std::function<void(uint64_t nowNs)>& tick = {}) {
  host::ByteRelay aToB(a, b, rate), bToA(b, a, rate);
  const uint64_t deadline = host::MonotonicNs() + static_cast<uint64_t>(limitMs) * 1000000;
  for (;;) {
    uint64_t now = host::MonotonicNs();
    bool all = true;
    for (Background* r : runs) {
      r->Check();
      all = all && r->Exited();
    }
    if (all || now >= deadline) return;
    if (tick) tick(now);
    pollfd fds[4];
    int wait = 20;
    bool relaying = a >= 0 && b >= 0;
    if (relaying) {
      for (int w : {aToB.Prepare(fds[0], fds[1], now), bToA.Prepare(fds[2], fds[3], now)})
        if (w >= 0) wait = std::min(wait, w);
    }
    poll(relaying ? fds : nullptr, relaying ? 4 : 0, wait);
    now = host::MonotonicNs();
    if (relaying) {
      aToB.Service(fds[0], fds[1], now);
      bToA.Service(fds[2], fds[3], now);
    }
  }
}

// The line goes away 2 s into a ZModem transfer at 115,200 baud (both ends lose it, as when the
// cable's adapter is unplugged): each tarsel says why and exits 1 within moments, not after the
// protocol's timeouts (a receive took 212 s, a send 102 s).
TEST(LineFaults, VanishedLineEndsBothEndsOfATransferAtOnce) {
  const sim::TempDir tmp;
  mkdir((tmp.path + "/s").c_str(), 0700);
  mkdir((tmp.path + "/r").c_str(), 0700);
  sim::WriteFile(tmp.path + "/s/big.bin", sim::RandomBytes(300000, 7));
  Pty a, b;
  ASSERT_TRUE(a.Open() && b.Open());
  Background receiver({TarselBin(), "receive", "-q", "-p", "zmodem", "-l", b.slaveName}, tmp.path + "/r");
  poll(nullptr, 0, 300);
  Background sender({TarselBin(), "send", "-q", "-p", "zmodem", "-l", a.slaveName, "big.bin"}, tmp.path + "/s");
  const uint64_t goneAt = host::MonotonicNs() + 2000000000ull;
  bool closed = false;
  RelayUntilEnded(a.master, b.master, 11520, {&sender, &receiver}, 60000, [&](uint64_t now) {
    if (closed || now < goneAt) return;
    closed = true;
    close(a.master);
    close(b.master);
    a.master = b.master = -1;
  });
  ASSERT_TRUE(closed) << "the transfer ended before the line went: " << sender.errText << receiver.errText;
  for (Background* r : {&sender, &receiver}) {
    const char* who = r == &sender ? "sender" : "receiver";
    SCOPED_TRACE(std::string(who) + ": " + r->errText);
    ASSERT_TRUE(r->Exited()) << "still running 58 s after the line went away";
    double ms = static_cast<double>(r->exitNs - goneAt) / 1e6;
    std::printf("%s: exit %d, %.0f ms after the line went away\n", who, r->ExitCode(), ms);
    EXPECT_EQ(r->ExitCode(), 1);
    EXPECT_LE(ms, 10000);
    EXPECT_NE(r->errText.find("the line went away"), std::string::npos);
  }
  EXPECT_NE(receiver.errText.find("partial file kept"), std::string::npos);
}

// Ten CAN and ten BS waiting on the line when tarsel starts to send: they are the end of an
// earlier program's session, not the receiver's cancel. rz (started first, its answer behind the
// stale bytes), and our own receivers started after the sender, as a user starts the other end
// once the sender waits.
TEST(LineFaults, StaleAbortSequenceDoesNotStopASender) {
  const std::string data = sim::RandomBytes(20000, 3);
  {
    SCOPED_TRACE("into rz");
    if (access("/usr/bin/rz", X_OK) != 0 || access("/usr/bin/socat", X_OK) != 0) {
      if (getenv("CI")) FAIL() << "rz or socat is missing";
    } else {
      const sim::TempDir tmp;
      mkdir((tmp.path + "/r").c_str(), 0700);
      sim::WriteFile(tmp.path + "/f.bin", data);
      // rz behind the stale bytes: printf's octal escapes, ten CAN and ten BS.
      std::string script = "#!/bin/sh\nprintf '";
      for (int i = 0; i < 10; ++i) script += "\\030";
      for (int i = 0; i < 10; ++i) script += "\\010";
      script += "'\nexec rz -q\n";
      sim::WriteFile(tmp.path + "/peer.sh", script);
      chmod((tmp.path + "/peer.sh").c_str(), 0755);
      SocatPeer peer(tmp.path + "/r", tmp.path + "/tty", tmp.path + "/peer.sh", 5000);
      ASSERT_TRUE(peer.Ready());
      poll(nullptr, 0, 300);  // the stale bytes and rz's first answer are waiting
      ProcessResult r = RunProgram({TarselBin(), "send", "-q", "-p", "zmodem", "-l", tmp.path + "/tty", "f.bin"}, 30000, -1,
                                   tmp.path);
      EXPECT_EQ(r.ExitCode(), 0) << r.err;
      EXPECT_EQ(peer.Wait(10000), 0);
      EXPECT_TRUE(sim::ReadFile(tmp.path + "/r/f.bin") == data) << "the file did not arrive whole";
    }
  }
  for (const char* protocol : {"zmodem", "kermit", "xmodem-1k", "ymodem", "ymodem-g"}) {
    SCOPED_TRACE(std::string("into our receiver, ") + protocol);
    const sim::TempDir tmp;
    mkdir((tmp.path + "/r").c_str(), 0700);
    sim::WriteFile(tmp.path + "/f.bin", data);
    Pty a, b;
    ASSERT_TRUE(a.Open() && b.Open());
    ASSERT_EQ(write(a.master, kStaleAbort.data(), kStaleAbort.size()), static_cast<ssize_t>(kStaleAbort.size()));
    Background sender({TarselBin(), "send", "-q", "-p", protocol, "-l", a.slaveName, "f.bin"}, tmp.path);
    std::vector<std::string> receive = {TarselBin(), "receive", "-q", "-p", protocol, "-l", b.slaveName};
    if (std::string(protocol).rfind("xmodem", 0) == 0) receive.push_back("f.bin");
    // The receiver starts once the sender has waited half a second; then both are relayed.
    RelayUntilEnded(a.master, b.master, 0, {&sender}, 500);
    if (sender.Exited()) {
      ADD_FAILURE() << "the sender gave up on the stale bytes alone: " << sender.errText;
      continue;
    }
    Background receiver(receive, tmp.path + "/r");
    RelayUntilEnded(a.master, b.master, 0, {&sender, &receiver}, 30000);
    ASSERT_TRUE(sender.Exited() && receiver.Exited()) << sender.errText << receiver.errText;
    EXPECT_EQ(sender.ExitCode(), 0) << sender.errText;
    EXPECT_EQ(receiver.ExitCode(), 0) << receiver.errText;
    std::string got = sim::ReadFile(tmp.path + "/r/f.bin");
    if (std::string(protocol).rfind("xmodem", 0) == 0) got.resize(std::min(got.size(), data.size()));  // block padding
    EXPECT_TRUE(got == data) << "the file did not arrive whole (" << got.size() << " bytes)";
  }
}

// tarsel takes its line exclusively (TIOCEXCL), and a pty keeps that mode after the last close.
// Killed with SIGKILL, tarsel cannot clear it: its server, which finds the host gone, does as it
// puts the line back, so that other programs can open the line again.
TEST(LineFaults, KilledTarselLeavesTheLineOpenToOthers) {
  Pty pty;
  ASSERT_TRUE(pty.Open());
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // the orphaned server comes to us, to be reaped
  Background tarsel({TarselBin(), "send", "-q", "-p", "zmodem", "-l", pty.slaveName, "/etc/hostname"}, "/");
  std::string line;
  const uint64_t deadline = host::MonotonicNs() + 20000000000ull;
  while (line.find("**\x18" "B") == std::string::npos && host::MonotonicNs() < deadline) {
    pollfd p{pty.master, POLLIN, 0};
    poll(&p, 1, 100);
    char buf[512];
    ssize_t n = read(pty.master, buf, sizeof buf);
    if (n > 0) line.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(line.find("**\x18" "B"), std::string::npos) << "the sender never started";
  int exclusive = 0;
  ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "tarsel did not take the line exclusively: nothing is tested";
  kill(tarsel.pid, SIGKILL);
  // The server ends once it has put the line back; it is our child now.
  int status = 0;
  bool serverEnded = false;
  while (!serverEnded && host::MonotonicNs() < deadline) {
    pid_t r = waitpid(-1, &status, WNOHANG);
    if (r == tarsel.pid) tarsel.exitNs = host::MonotonicNs();
    else if (r > 0) serverEnded = true;
    else poll(nullptr, 0, 20);
  }
  EXPECT_TRUE(serverEnded);
  ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the line stayed exclusive: every other program gets EBUSY";
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace tarsel::e2e
