// The server and the display at start-up, with the real tarsel and tarsel-xfer on a pty: a hidden
// window needs no display at all (a display that accepts and never answers holds up nothing, and
// no toolkit library is mapped); a shown window on such a display gives up on it in bounded time
// and says so. The silent display is a listening socket in /tmp/.X11-unix that never accepts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/e2e_support.h"
#include "tests/harness/test_files.h"

namespace tarsel::e2e {
namespace {

// DISPLAY=:N on a Unix socket that takes connections and never says a word.
struct SilentDisplay {
  int fd = -1;
  std::string path, display;
  SilentDisplay() {
    std::filesystem::create_directories("/tmp/.X11-unix");
    for (int n = 600 + getpid() % 300; n < 1400 && fd < 0; ++n) {
      std::string p = "/tmp/.X11-unix/X" + std::to_string(n);
      if (access(p.c_str(), F_OK) == 0) continue;  // some server's, or another run's
      int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 64) == 0) {
        fd = s;
        path = p;
        display = ":" + std::to_string(n);
      } else {
        close(s);
      }
    }
  }
  ~SilentDisplay() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

struct Started {
  pid_t pid = -1;
  int err = -1;
  Started() = default;
  Started(const Started&) = delete;
  Started(Started&& o) noexcept : pid(o.pid), err(o.err) { o.pid = o.err = -1; }
  ~Started() {  // a test that ended early leaves nothing running
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (err >= 0) close(err);
  }
};

// tarsel with DISPLAY set to `display` and stderr on a pipe.
Started StartTarsel(const std::string& display, const std::vector<std::string>& args) {
  Started st;
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return st;
  std::vector<std::string> copy = args;
  copy.insert(copy.begin(), TarselBin());
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  st.pid = fork();
  if (st.pid == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err[1]);
  st.err = err[0];
  return st;
}

// Reads the pty until `what` has come or `ms` pass.
bool AwaitOnLine(int master, const std::string& what, int ms, std::string& seen) {
  uint64_t deadline = host::MonotonicNs() + static_cast<uint64_t>(ms) * 1000000;
  while (seen.find(what) == std::string::npos && host::MonotonicNs() < deadline) {
    pollfd p{master, POLLIN, 0};
    poll(&p, 1, 50);
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
  }
  return seen.find(what) != std::string::npos;
}

// Waits up to `ms` for `pid` to end; the exit status, or -1 (then it is killed).
int AwaitExit(pid_t& pid, int ms, double& seconds) {
  uint64_t start = host::MonotonicNs();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (host::MonotonicNs() - start > static_cast<uint64_t>(ms) * 1000000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      seconds = -1;
      pid = -1;
      return -1;
    }
    poll(nullptr, 0, 10);
  }
  seconds = (host::MonotonicNs() - start) / 1e9;
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pid of tarsel's server (its one child).
pid_t ServerOf(pid_t tarsel) {
  std::ifstream f("/proc/" + std::to_string(tarsel) + "/task/" + std::to_string(tarsel) + "/children");
  pid_t child = -1;
  f >> child;
  return child;
}

std::string MappedToolkit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line, found;
  while (std::getline(f, line))
    for (const char* lib : {"libfltk", "libX11", "libXft", "libfontconfig", "tarsel-view-fltk"})
      if (line.find(lib) != std::string::npos && found.find(lib) == std::string::npos) found += std::string(" ") + lib;
  return found;
}

// The ZModem receiver's first header: the server has reached its engine.
const std::string kZrinit = "**\x18" "B01";

TEST(DisplayStart, AHiddenWindowNeedsNoDisplay) {
  SilentDisplay x;
  ASSERT_GE(x.fd, 0) << "no socket for the silent display";
  // The remote side never starts: the start timeout ends the session, within 8 s, with the
  // silent display in DISPLAY.
  {
    SCOPED_TRACE("start timeout");
    Pty pty;
    ASSERT_TRUE(pty.Open());
    Started t = StartTarsel(x.display, {"receive", "-q", "--start-timeout", "3", "-l", pty.slaveName});
    ASSERT_GT(t.pid, 0);
    std::string line;
    ASSERT_TRUE(AwaitOnLine(pty.master, kZrinit, 2000, line)) << "the server did not start its engine within 2 s";
    pid_t server = ServerOf(t.pid);
    ASSERT_GT(server, 0);
    EXPECT_EQ(MappedToolkit(server), "") << "a hidden-window server maps the window toolkit";
    double s = 0;
    int rc = AwaitExit(t.pid, 12000, s);
    std::string err = sim::ReadUntilNone(t.err);
    std::printf("start timeout 3 s with a silent display: tarsel ended after %.2f s\n", s);
    EXPECT_EQ(rc, 1) << err;
    EXPECT_GT(s, 0);
    EXPECT_LT(s, 8.0) << err;
    EXPECT_NE(err.find("within 3 s (--start-timeout)"), std::string::npos) << err;
    EXPECT_EQ(err.find("no window"), std::string::npos) << err;
  }
  // Ctrl-C before the remote side started: cancelled at once (the abort sequence's 2 s of
  // listening for silence included), exit 130.
  {
    SCOPED_TRACE("interrupt");
    Pty pty;
    ASSERT_TRUE(pty.Open());
    Started t = StartTarsel(x.display, {"receive", "-q", "--start-timeout", "0", "-l", pty.slaveName});
    ASSERT_GT(t.pid, 0);
    std::string line;
    ASSERT_TRUE(AwaitOnLine(pty.master, kZrinit, 2000, line)) << "the server did not start its engine within 2 s";
    kill(t.pid, SIGINT);
    double s = 0;
    int rc = AwaitExit(t.pid, 12000, s);
    std::string err = sim::ReadUntilNone(t.err);
    std::printf("Ctrl-C with a silent display: tarsel ended after %.2f s\n", s);
    EXPECT_EQ(rc, 130) << err;
    EXPECT_GT(s, 0);
    EXPECT_LT(s, 4.0) << err;
  }
}

// A shown window on the silent display: the connect is given up after its bounded time, the
// server says why there is no window, and the session runs on without one.
TEST(DisplayStart, AShownWindowGivesUpOnADisplayThatDoesNotAnswer) {
  SilentDisplay x;
  ASSERT_GE(x.fd, 0) << "no socket for the silent display";
  Pty pty;
  ASSERT_TRUE(pty.Open());
  uint64_t start = host::MonotonicNs();
  Started t = StartTarsel(x.display, {"receive", "-q", "--window", "normal", "--start-timeout", "20", "-l", pty.slaveName});
  ASSERT_GT(t.pid, 0);
  std::string line;
  ASSERT_TRUE(AwaitOnLine(pty.master, kZrinit, 6000, line)) << "the server did not start its engine within 6 s";
  double toEngine = (host::MonotonicNs() - start) / 1e9;
  std::printf("shown window, silent display: the engine started after %.2f s\n", toEngine);
  EXPECT_GT(toEngine, 2.5) << "the connect was not waited for";
  EXPECT_LT(toEngine, 4.5);
  kill(t.pid, SIGINT);
  double s = 0;
  int rc = AwaitExit(t.pid, 12000, s);
  std::string err = sim::ReadUntilNone(t.err);
  EXPECT_EQ(rc, 130) << err;
  EXPECT_NE(err.find("tarsel-xfer: no window: the display \"" + x.display + "\" did not answer within"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace tarsel::e2e
