// Sessions of the real server stopped by closing its progress window (as a window manager does,
// with WM_DELETE_WINDOW) at seeded moments, every protocol both ways, on a private Xvfb.
#include <gtest/gtest.h>

#include <fstream>

#include "cancel_harness.h"
#include "tests/harness/test_files.h"

// X headers last: their macros (None, Status, Bool) would break the others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "tests/gui/wm_delete.h"

namespace tarsel::e2e {
namespace {

// The viewable top-level window whose _NET_WM_PID is `pid`, or 0.
Window WindowOf(Display* d, pid_t pid) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success && data) {
      XWindowAttributes a;
      if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
          XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
        found = children[i];
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

// What a window manager sends when the user closes the window. The window may still be on its
// way up at an early moment: wait for it (bounded) on the display's events.
bool CloseWindowOf(pid_t pid, std::string& why) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    why = "no display";
    return false;
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  Window w = WindowOf(d, pid);
  for (uint64_t until = host::MonotonicNs() + 5000000000ull; !w && host::MonotonicNs() < until;) {
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (!XPending(d)) poll(&p, 1, 100);  // a map or property change, or another look
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
    }
    w = WindowOf(d, pid);
  }
  if (!w) {
    XCloseDisplay(d);
    why = "no window of pid " + std::to_string(pid);
    return false;
  }
  gui::SendWmDelete(d, w);
  XCloseDisplay(d);
  return true;
}

TEST(StoppedSessionsGui, WindowClosedEveryProtocolBothWays) {
  if (!getenv("DISPLAY") || !*getenv("DISPLAY")) GTEST_SKIP() << "no display (run under with-xvfb.sh)";
  XInitThreads();  // every run opens its own connection, from its own thread
  // Other runs' windows come and go while one run looks through the top-level windows: a window
  // gone between the listing and the look is no error (Xlib's default handler would exit).
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const uint32_t seed = BaseSeed() + 500;
  std::printf("seed base %u (set TARSEL_CANCEL_SEED to repeat)\n", seed - 500);
  std::vector<CancelCase> cases;
  for (uint16_t p = 0; p < 8; ++p)
    for (bool sends : {true, false}) cases.push_back({p, sends, StopBy::kWindowClose, seed + p * 2u + (sends ? 0u : 1u)});
  CancelOptions o;
  o.windowMode = 1;
  o.closeWindow = CloseWindowOf;
  for (const CancelReport& r : RunAllStopped(cases, o)) {
    std::printf("  %s\n", r.Describe().c_str());
    SCOPED_TRACE(r.Describe());
    EXPECT_EQ(r.notes, "");
    EXPECT_EQ(r.leftovers, "");
    EXPECT_TRUE(r.stopped);
    ASSERT_TRUE(r.serverExited);
    EXPECT_TRUE(WIFEXITED(r.serverStatus) && WEXITSTATUS(r.serverStatus) == 0) << "status " << r.serverStatus;
    EXPECT_EQ(r.abortCount, 1);
    EXPECT_TRUE(r.endsWithAbort);
    EXPECT_TRUE(r.termiosSame);
    EXPECT_EQ(r.completion, HC_SESSION_FAILED);
    EXPECT_GE(r.stopToExitMs, 0);
    EXPECT_LE(r.stopToExitMs, 8000);
    EXPECT_TRUE(r.peerExited);
  }
}

// tarsel's word on a session stopped from the server's window: a user's cancel, whichever way it
// came (Cancel button, Escape, the window's close), is "cancelled" with exit status 130, as Ctrl-C.
TEST(StoppedSessionsGui, TarselCallsAWindowCancelACancel) {
  if (!getenv("DISPLAY") || !*getenv("DISPLAY")) GTEST_SKIP() << "no display (run under with-xvfb.sh)";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (const char* how : {"button", "escape", "close"}) {
    SCOPED_TRACE(how);
    Pty pty;
    ASSERT_TRUE(pty.Open());
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(err[1], 2);
      execl(TarselBin(), TarselBin(), "receive", "-q", "--window", "normal", "--start-timeout", "0", "-l",
            pty.slaveName.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    // The receiver's first header on the line: the server is in its engine, its window up.
    std::string line;
    for (uint64_t until = host::MonotonicNs() + 10000000000ull; line.find("**\x18" "B01") == std::string::npos &&
                                                                host::MonotonicNs() < until;) {
      pollfd p{pty.master, POLLIN, 0};
      poll(&p, 1, 50);
      char buf[256];
      ssize_t n = read(pty.master, buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<size_t>(n));
    }
    pid_t server = -1;
    std::ifstream(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").c_str()) >> server;
    ASSERT_GT(server, 0);
    std::string why;
    if (std::strcmp(how, "close") == 0) {
      ASSERT_TRUE(CloseWindowOf(server, why)) << why;
    } else {
      Display* d = XOpenDisplay(nullptr);
      ASSERT_NE(d, nullptr);
      Window w = 0;
      for (int i = 0; i < 250 && !(w = WindowOf(d, server)); ++i) usleep(20000);
      ASSERT_NE(w, 0u) << "no window of the server";
      XWindowAttributes a{};
      XGetWindowAttributes(d, w, &a);
      XCloseDisplay(d);
      // The Cancel button sits at the window's bottom right corner: 4 of 186 units in from the
      // right, 8 of 80 up from the bottom, 44 x 14 units.
      int x = std::strcmp(how, "button") == 0 ? a.width - a.width * 26 / 186 : 10;
      int y = std::strcmp(how, "button") == 0 ? a.height - a.height * 15 / 80 : 10;
      std::string cmd = "xdotool mousemove --window " + std::to_string(w) + " " + std::to_string(x) + " " +
                        std::to_string(y) + (std::strcmp(how, "button") == 0 ? " click 1" : " key Escape");
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    int status = 0;
    for (uint64_t until = host::MonotonicNs() + 10000000000ull;
         waitpid(pid, &status, WNOHANG) == 0 && host::MonotonicNs() < until;)
      usleep(20000);
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    std::string text = sim::ReadUntilNone(err[0]);
    close(err[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << "status " << status << "\n" << text;
    EXPECT_NE(text.find("cancelled: the remote side was told"), std::string::npos) << text;
    EXPECT_NE(text.find(": cancelled\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("completion code 13"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarsel::e2e
