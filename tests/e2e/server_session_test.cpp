// The real tarsel-xfer driven by the host library over a pty pair.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>

#include <cstring>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"
#include "e2e_support.h"
#include "host/host_session.h"
#include "host/server_launch.h"

namespace tarsel::e2e {
namespace {

// Re-exec helper: launched by LaunchServer in place of the server, it writes its open fds and its
// command line to the file named by TARSEL_FD_HELPER and ends.
struct FdHelper {
  FdHelper() {
    const char* path = getenv("TARSEL_FD_HELPER");
    if (!path || !*path) return;
    std::string list;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) list += std::string(e->d_name) + " ";
      closedir(d);
    }
    const std::string args = sim::ReadFile("/proc/self/cmdline");
    sim::WriteFile(path, list + "|" + args.substr(args.find('\0') + 1));
    _exit(0);
  }
} gFdHelper;

struct Served {
  std::vector<uint16_t> queries;
  uint16_t completion = 0;
  std::vector<std::pair<uint32_t, uint16_t>> enables;  // window, enable
  termios during{};                                      // the line when the server asks HC_DIRECTION
  std::string lineBytes;                                 // what arrived on the master
  bool finished = false;
};

// Launches tarsel-xfer on `pty`'s slave and serves it to the end (bounded). `cancel`: post WM_QUIT
// right after answering HC_DIRECTION.
Served Serve(Pty& pty, const host::HostSessionConfig& config, bool cancel = false) {
  Served s;
  host::LaunchOptions lo;
  lo.serverPath = XferBin();
  lo.lineFd = pty.slave;
  host::LaunchedServer ls;
  std::string error;
  if (!host::LaunchServer(lo, ls, error)) {
    ADD_FAILURE() << error;
    return s;
  }
  host::HostSession session(ls.linkFd, config);
  bool quitPending = false;
  session.SetEventSink([&](const host::HostEvent& e) {
    if (e.kind == host::HostEventKind::kQuery && e.code == HC_DIRECTION) {
      tcgetattr(pty.slave, &s.during);  // the server waits for this answer: the line is as it set it
      quitPending = cancel;
    }
    if (e.kind == host::HostEventKind::kEnable) s.enables.push_back({e.value, e.code});
  });
  uint64_t deadline = host::MonotonicNs() + 20000000000ull;
  while (!session.Over() && host::MonotonicNs() < deadline) {
    pollfd fds[2] = {{session.Fd(), static_cast<short>(POLLIN | (session.WantsWrite() ? POLLOUT : 0)), 0},
                     {pty.master, POLLIN, 0}};
    poll(fds, 2, 1000);
    if (fds[0].revents & POLLOUT) session.OnWritable();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) session.OnReadable();
    if (quitPending) {
      session.PostQuit();
      quitPending = false;
    }
    if (fds[1].revents & POLLIN) {
      char buf[256];
      ssize_t n = read(pty.master, buf, sizeof buf);
      if (n > 0) s.lineBytes.append(buf, static_cast<size_t>(n));
    }
  }
  s.finished = session.Over();
  host::ReapServer(ls.pid, 5000);
  // Whatever was still on its way.
  s.lineBytes += sim::ReadUntilNone(pty.master);
  s.queries = session.Queries();
  s.completion = session.CompletionCode();
  return s;
}

// A line the way a terminal program might leave it: 9600 baud, cooked, flow control on.
termios CookedLine(int fd, tcflag_t frame) {
  termios t{};
  tcgetattr(fd, &t);
  t.c_iflag |= IXON | IXOFF | ICRNL;
  t.c_lflag |= ICANON | ECHO;
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD)) | frame | CRTSCTS;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  tcgetattr(fd, &t);  // as the kernel holds it
  return t;
}

class PtySession : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.Open()); }
  Pty pty;
};

TEST_F(PtySession, QueriesInOrderRawLineExactRestoreAndFailureWithoutEngine) {
  struct Case {
    const char* name;
    uint16_t protocol, windowMode;
    tcflag_t frame;       // what the host set
    bool keepsFrame;      // the session leaves data bits and parity as the host set them
    std::vector<uint16_t> queries;
    uint16_t direction;   // 0 runs no engine: the session's own steps alone
  } cases[] = {
      {"zmodem, hidden", 5, 0, CS7 | PARENB, false, {4, 2, 1, 3, 12}, 0},
      {"kermit keeps the host's data bits and parity", 6, 1, CS7 | PARENB, true, {4, 2, 1, 3, 12}, 0},
      {"modal window: owner asked twice, then at the end", 3, 2, CS8, false, {4, 2, 1, 3, 3, 12, 3}, 0},
      {"protocol 9: no engine at all", 9, 0, CS8, false, {4, 2, 1, 3, 12}, kDirectionReceive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    termios before = CookedLine(pty.slave, c.frame);
    host::HostSessionConfig config;
    config.protocol = c.protocol;
    config.windowMode = c.windowMode;
    config.direction = c.direction;
    Served s = Serve(pty, config);
    ASSERT_TRUE(s.finished);
    EXPECT_EQ(s.queries, c.queries);
    EXPECT_EQ(s.completion, HC_SESSION_FAILED);
    // A Linux pty holds CS8 without parity whatever is set, so on a pty the Kermit case shows only
    // that the frame is left as the kernel holds it; a real 7E1 line shows the difference.
    tcflag_t frame = CSIZE | PARENB | PARODD;
    EXPECT_EQ(s.during.c_cflag & frame, c.keepsFrame ? before.c_cflag & frame : static_cast<tcflag_t>(CS8));
    EXPECT_EQ(s.during.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(s.during.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(s.during.c_lflag & (ICANON | ECHO), 0u);
    if (c.windowMode == 2) {
      EXPECT_EQ(s.enables, (std::vector<std::pair<uint32_t, uint16_t>>{{host::kDefaultOwnerWindow, 0},
                                                                       {host::kDefaultOwnerWindow, 1}}));
    } else {
      EXPECT_TRUE(s.enables.empty());
    }
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the line's settings were not put back exactly";
    EXPECT_EQ(s.lineBytes, "");  // a failed session without cancel writes nothing to the line
  }
}

TEST_F(PtySession, CancelSendsTheAbortSequenceThenFails) {
  // An XModem CRC receive cancelled while it waits for the sender: its start characters, then
  // the abort sequence once, then the failure code.
  sim::TempDir dir;
  host::HostSessionConfig config;
  config.protocol = 1;
  config.direction = kDirectionReceive;
  config.destDir = dir.path;
  // The receiver creates its UNTITLED file relative to the server's working directory.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  Served s = Serve(pty, config, /*cancel=*/true);
  ASSERT_EQ(chdir(here), 0);
  ASSERT_TRUE(s.finished);
  const std::string abort = std::string("\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18"
                                        "\x08\x08\x08\x08\x08\x08\x08\x08\x08\x08",
                                        20) + std::string(1, '\0');
  ASSERT_GE(s.lineBytes.size(), abort.size());
  size_t head = s.lineBytes.size() - abort.size();
  EXPECT_EQ(s.lineBytes.substr(head), abort);
  EXPECT_EQ(s.lineBytes.substr(0, head), std::string(head, 'C'));
  EXPECT_EQ(s.completion, HC_SESSION_FAILED);
}

TEST(ServerLaunch, OnlyTheLineAndTheLinkAreInherited) {
  Pty pty;
  ASSERT_TRUE(pty.Open());
  char tmpl[] = "/tmp/tarsel-fds-XXXXXX";
  int out = mkstemp(tmpl);
  ASSERT_GE(out, 0);  // left open without close-on-exec on purpose: it must not reach the server
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  setenv("TARSEL_FD_HELPER", tmpl, 1);
  host::LaunchOptions lo;
  lo.serverPath = "/proc/self/exe";
  lo.lineFd = pty.slave;
  lo.extraArgs = {"--pacing=off"};
  host::LaunchedServer ls;
  std::string error;
  bool ok = host::LaunchServer(lo, ls, error);
  unsetenv("TARSEL_FD_HELPER");
  ASSERT_TRUE(ok) << error;
  host::ReapServer(ls.pid, 5000);
  close(ls.linkFd);
  EXPECT_EQ(sim::ReadFile(tmpl), std::string("0 1 2 3 4 |4\0--pacing=off\0", 26));
  close(out);
  close(leak);
  unlink(tmpl);
}

TEST(ServerLaunch, MissingServerIsAOneLineError) {
  host::LaunchOptions lo;
  lo.serverPath = "/nonexistent/tarsel-xfer";
  lo.lineFd = 0;
  host::LaunchedServer ls;
  std::string error;
  EXPECT_FALSE(host::LaunchServer(lo, ls, error));
  EXPECT_EQ(error, "cannot run /nonexistent/tarsel-xfer: No such file or directory");
  lo.serverPath = XferBin();
  lo.workDir = "/nonexistent-dir";
  EXPECT_FALSE(host::LaunchServer(lo, ls, error));
  EXPECT_EQ(error, "cannot enter /nonexistent-dir: No such file or directory");
}

TEST(ServerWithoutHost, RefusesAndPostsNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{XferBin()}, {XferBin(), "0"}, {XferBin(), "abc"}}) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : "(no argument)");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ProcessResult r = RunProgram(args, 10000, sv[1]);
    close(sv[1]);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_NE((r.out + r.err).find("This program should only be run\nby Tarsel."), std::string::npos) << r.out << r.err;
    char b;
    EXPECT_EQ(recv(sv[0], &b, 1, MSG_DONTWAIT), 0) << "the server wrote to the link";
    close(sv[0]);
  }
}

// Stand-alone mode (handle 1) whose serial port cannot be opened: "Port is not open.", and the
// server's stdin is never taken as the line in its place.
TEST(ServerStandAlone, APortThatCannotBeOpenedIsNotOpen) {
  setenv("TARSEL_COM1", "/nonexistent/ttyS0", 1);
  ProcessResult r = RunProgram({XferBin(), "1"}, 10000);
  unsetenv("TARSEL_COM1");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.ExitCode(), 0);
  EXPECT_NE(r.err.find("Port is not open."), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace tarsel::e2e
