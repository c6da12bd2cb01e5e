// Stopped sessions of the real tarsel-xfer, many at once: the server under test on one pty pair,
// our own server as the remote side on another (or the built-in B+ host), the two masters joined by
// a paced relay that also records what the server under test put on the line. At a seeded moment
// the session is stopped one way or another (a quit post, SIGTERM, the window closed, the host link
// closed, the host killed); then the line, the completion code and the processes are looked at.
#pragma once
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"
#include "e2e_support.h"
#include "bplus_remote/bplus_host.h"
#include "host/host_session.h"
#include "host/protocol_names.h"
#include "host/server_launch.h"
#include "platform/protocols.h"

namespace tarsel::e2e {

// Ten CAN, ten BS, one NUL: what a server puts on the line when its session is stopped.
inline const std::string& AbortSequence() {
  static const std::string a = std::string(10, '\x18') + std::string(10, '\x08') + std::string(1, '\0');
  return a;
}

inline int CountOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// A line the way a terminal program might leave it: 9600 baud, canonical input, CR to NL, XON/XOFF
// and RTS/CTS flow control. Echo is off, so that nothing the remote side sends outside the session
// comes back out of this end and is taken for the server's.
inline termios CookedQuietLine(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  t.c_iflag |= IXON | IXOFF | ICRNL;
  t.c_lflag |= ICANON;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
  t.c_cflag |= CRTSCTS;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  tcgetattr(fd, &t);  // as the kernel holds it
  return t;
}

inline int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

enum class StopBy {
  kQuitPost,     // the host posts WM_QUIT
  kSigterm,      // SIGTERM to the server
  kWindowClose,  // the progress window is closed (CancelOptions::closeWindow does it)
  kLinkClosed,   // the host closes its end of the link
  kHostKilled,   // the host process is killed with SIGKILL
  kSigtermHostSilent,  // the host stops answering (its end of the link is no longer read), then SIGTERM
  kLineGone,     // the line goes away: the server's pty loses its other end (an adapter unplugged)
};
inline const char* StopByName(StopBy b) {
  switch (b) {
    case StopBy::kQuitPost: return "quit post";
    case StopBy::kSigterm: return "SIGTERM";
    case StopBy::kWindowClose: return "window closed";
    case StopBy::kLinkClosed: return "host link closed";
    case StopBy::kHostKilled: return "host killed";
    case StopBy::kSigtermHostSilent: return "SIGTERM, host not answering";
    case StopBy::kLineGone: return "line gone";
  }
  return "?";
}
// Whether a host is left to receive the completion code.
inline bool HostRemains(StopBy b) {
  return b == StopBy::kQuitPost || b == StopBy::kSigterm || b == StopBy::kWindowClose || b == StopBy::kLineGone;
}

struct CancelCase {
  uint16_t protocol = 0;
  bool serverSends = true;  // the server under test's direction (B+: an upload; else a download)
  StopBy by = StopBy::kQuitPost;
  uint32_t seed = 1;
};

struct CancelOptions {
  uint32_t rate = 4000;       // bytes/s each way on the cable
  size_t fileSize = 3000;
  uint16_t windowMode = 0;    // of the server under test
  // Closes the progress window of the server with this pid; false with `why` when it cannot.
  std::function<bool(pid_t, std::string&)> closeWindow;
  // The line stops taking the server's bytes at the moment (nobody reads that end of the cable
  // any more), and the stop comes this much later: a jammed line.
  int jamLeadMs = -1;
  bool pacingOff = false;  // the server under test runs with --pacing=off
  int repeatStopAfterMs = -1;  // the same stop once more, this long after the first
  size_t momentSpan = 0;   // the moments fall within this many line bytes (0: the file's size)
  int runLimitMs = 45000;         // the whole run, start to the last process reaped
};

struct CancelReport {
  CancelCase c;
  std::string name;             // protocol, direction, how, seed: for every failure message
  bool stopped = false;         // the moment came before the session had ended on its own
  int momentBytes = -1;         // line bytes (both ways) at the moment; -1: at the direction query
  int abortCount = 0;
  bool endsWithAbort = false;
  bool termiosSame = false;
  uint16_t completion = 0;
  bool serverExited = false;
  int serverStatus = -1;
  double stopToExitMs = -1;
  bool peerExited = false;
  std::string leftovers;        // processes still running at the end (killed then)
  std::string notes;            // what went wrong in the harness itself
  std::string lastStatus;       // the server's last status text
  std::string failedStatus;     // the status a failed file was reported with ("" when none failed)
  size_t lineBytes = 0;         // what the server wrote on the line

  std::string Describe() const {
    std::ostringstream os;
    os << name << ": moment at " << (momentBytes < 0 ? std::string("the direction query") : std::to_string(momentBytes) + " line bytes")
       << (stopped ? "" : " (after the end)") << ", aborts " << abortCount << (endsWithAbort ? " (last)" : "")
       << ", termios " << (termiosSame ? "same" : "CHANGED") << ", completion " << completion << ", exit "
       << (serverExited ? std::to_string(serverStatus) : std::string("none")) << " after " << stopToExitMs << " ms, "
       << lineBytes << " bytes written, last status \"" << lastStatus << "\"";
    if (!leftovers.empty()) os << ", LEFT RUNNING: " << leftovers;
    if (!notes.empty()) os << ", " << notes;
    return os.str();
  }
};

namespace cancel_detail {

struct Proc {
  pid_t pid = -1;
  int pidfd = -1;
  bool exited = false;
  int status = -1;
  uint64_t exitNs = 0;
  Proc* parent = nullptr;  // for a grandchild: the process that launched it
  void Watch(pid_t p) {
    pid = p;
    pidfd = PidFd(p);
  }
  // Reaps it once its pidfd says it ended (or when asked to look).
  void Check() {
    if (pid <= 0 || exited) return;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      exited = true;
      status = st;
      exitNs = host::MonotonicNs();
    } else if (r < 0 && errno == ECHILD && pidfd >= 0) {
      // Not ours: a host's server. While its host is dying it may have ended without being ours
      // yet; once the host is reaped it is ours, or the host reaped it first.
      if (parent && (parent->Check(), !parent->exited)) return;
      if (parent && waitpid(pid, &st, WNOHANG) == pid) {
        exited = true;
        status = st;
        exitNs = host::MonotonicNs();
        return;
      }
      pollfd p{pidfd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) {
        exited = true;
        status = -2;
        exitNs = host::MonotonicNs();
      }
    }
  }
  void Kill() {
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      exited = true;
    }
  }
  ~Proc() {
    Kill();
    if (pidfd >= 0) close(pidfd);
  }
};

// A host of our own in a child process, so that it can be killed: it launches the server on
// `lineFd` and serves it to the end. The server's pid comes back through `pidOut`; `readyFd` (ours
// to close) then carries 'r' once the server has set the line up and 'f' at its first file exchange.
inline pid_t ForkHost(int lineFd, const host::HostSessionConfig& config, bool pacingOff, int& pidOut, int& readyFd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Nothing of the other runs of this test process may stay open here: a copy of another run's
    // link would keep that link from closing.
    int line = lineFd, report = p[1];
    unsigned low = static_cast<unsigned>(std::min(line, report)), high = static_cast<unsigned>(std::max(line, report));
    if (low > 3) close_range(3, low - 1, 0);
    if (high > low + 1) close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0U, 0);
    host::LaunchOptions lo;
    lo.serverPath = XferBin();
    lo.lineFd = line;
    lo.workDir = config.destDir;
    if (pacingOff) lo.extraArgs = {"--pacing=off"};
    if (config.protocol == 7) lo.extraArgs.push_back(kArgBPlusMarks);  // as tarsel launches it
    host::LaunchedServer ls;
    std::string error;
    if (!host::LaunchServer(lo, ls, error)) _exit(3);
    [[maybe_unused]] ssize_t w = write(report, &ls.pid, sizeof ls.pid);
    host::HostSession session(ls.linkFd, config);
    // 'r': the line is set up (the window mode was asked); 'f': the first file exchange.
    bool fileSeen = false;
    session.SetEventSink([report, &fileSeen](const host::HostEvent& e) {
      char r = 0;
      if (e.kind == host::HostEventKind::kQuery && e.code == HC_WINDOW_MODE) r = 'r';
      if (e.kind == host::HostEventKind::kFileInfo && !fileSeen) r = 'f', fileSeen = true;
      if (r) [[maybe_unused]] ssize_t w2 = write(report, &r, 1);
    });
    while (!session.Over()) {
      pollfd f{session.Fd(), static_cast<short>(POLLIN | (session.WantsWrite() ? POLLOUT : 0)), 0};
      poll(&f, 1, -1);
      if (f.revents & POLLOUT) session.OnWritable();
      if (f.revents & (POLLIN | POLLHUP | POLLERR)) session.OnReadable();
    }
    host::ReapServer(ls.pid, 30000);
    _exit(0);
  }
  close(p[1]);
  pid_t server = -1;
  pollfd f{p[0], POLLIN, 0};
  if (pid > 0 && poll(&f, 1, 10000) == 1 && read(p[0], &server, sizeof server) == sizeof server) pidOut = server;
  readyFd = p[0];
  return pid;
}

}  // namespace cancel_detail

// One run, start to end; every process it started is gone when it returns.
inline CancelReport RunStopped(const CancelCase& c, const CancelOptions& o) {
  using cancel_detail::Proc;
  CancelReport r;
  r.c = c;
  {
    std::ostringstream os;
    os << kProtocols[c.protocol].cliName << (c.serverSends ? " send" : " receive") << ", " << StopByName(c.by)
       << ", seed " << c.seed;
    r.name = os.str();
  }
  std::mt19937 rng(c.seed);
  const bool bplus = c.protocol == 7;

  // Files: one source, a directory for each receiving side.
  const sim::TempDir tmp;
  const std::string& dir = tmp.path;
  mkdir((dir + "/s").c_str(), 0700);
  mkdir((dir + "/p").c_str(), 0700);
  const std::string source = dir + "/data.bin";
  {
    std::string data(o.fileSize, '\0');
    for (char& ch : data) ch = static_cast<char>(rng() & 0xFF);
    sim::WriteFile(source, data);
  }

  Pty a, b;  // a: the server under test; b: the remote side
  if (!a.Open() || !b.Open()) {
    r.notes = "no pty";
    return r;
  }
  termios before = CookedQuietLine(a.slave);
  termios raw{};
  tcgetattr(b.slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(b.slave, TCSANOW, &raw);

  std::string written;  // what the server under test put on the line
  host::ByteRelay aToB(a.master, b.master, o.rate), bToA(b.master, a.master, o.rate);
  aToB.CaptureInto(&written);
  size_t fromPeer = 0;

  // The server under test.
  host::HostSessionConfig sc;
  sc.protocol = c.protocol;
  sc.direction = c.serverSends ? kDirectionSend : kDirectionReceive;
  sc.windowMode = o.windowMode;
  if (c.serverSends) sc.sendFiles = {source};
  sc.destDir = dir + "/s";
  std::unique_ptr<host::HostSession> session;
  Proc server, hostProc;
  bool serverReady = false;  // it has set the line up (it asked for the window mode)
  bool serverHasFile = false;
  int hostReadyFd = -1;
  struct CloseFd {
    int& fd;
    ~CloseFd() {
      if (fd >= 0) close(fd);
    }
  } closeReady{hostReadyFd};
  uint64_t directionNs = 0;
  auto sink = [&](const host::HostEvent& e) {
    if (e.kind == host::HostEventKind::kQuery && e.code == HC_WINDOW_MODE) serverReady = true;
    if (e.kind == host::HostEventKind::kQuery && e.code == HC_DIRECTION) directionNs = host::MonotonicNs();
    if (e.kind == host::HostEventKind::kFileInfo) serverHasFile = true;
    if (e.kind == host::HostEventKind::kStatus) r.lastStatus = e.text;
    if (e.kind == host::HostEventKind::kFileFailed) r.failedStatus = r.lastStatus;
  };
  auto startServer = [&]() -> bool {
    if (c.by == StopBy::kHostKilled) {
      prctl(PR_SET_CHILD_SUBREAPER, 1);  // the killed host's server comes to us
      int spid = -1;
      pid_t h = cancel_detail::ForkHost(a.slave, sc, o.pacingOff, spid, hostReadyFd);
      if (h > 0) hostProc.Watch(h);
      if (h <= 0 || spid <= 0) return false;
      server.Watch(spid);  // the host's child; ours once the host is gone (we are its subreaper)
      server.parent = &hostProc;
      return true;
    }
    host::LaunchOptions lo;
    lo.serverPath = XferBin();
    lo.lineFd = a.slave;
    lo.workDir = sc.destDir;
    if (o.pacingOff) lo.extraArgs = {"--pacing=off"};
    if (sc.protocol == 7) lo.extraArgs.push_back(kArgBPlusMarks);  // as tarsel launches it
    host::LaunchedServer ls;
    std::string error;
    if (!host::LaunchServer(lo, ls, error)) return false;
    server.Watch(ls.pid);
    session = std::make_unique<host::HostSession>(ls.linkFd, sc);
    session->SetEventSink(sink);
    return true;
  };

  // The remote side: our server the other way round, or the B+ host in a thread.
  host::HostSessionConfig pc;
  pc.protocol = c.protocol;
  pc.direction = c.serverSends ? kDirectionReceive : kDirectionSend;
  if (!c.serverSends) pc.sendFiles = {source};
  pc.destDir = dir + "/p";
  std::unique_ptr<host::HostSession> peerSession;
  Proc peer;
  bool peerHasFile = false;
  auto startPeer = [&]() -> bool {
    host::LaunchOptions lo;
    lo.serverPath = XferBin();
    lo.lineFd = b.slave;
    lo.workDir = pc.destDir;
    host::LaunchedServer ls;
    std::string error;
    if (!host::LaunchServer(lo, ls, error)) return false;
    peer.Watch(ls.pid);
    peerSession = std::make_unique<host::HostSession>(ls.linkFd, pc);
    peerSession->SetEventSink([&](const host::HostEvent& e) {
      if (e.kind == host::HostEventKind::kFileInfo) peerHasFile = true;
    });
    return true;
  };
  std::thread bplusHost;
  std::atomic<bool> bplusDone{false};
  auto startBPlusHost = [&] {
    fcntl(b.slave, F_SETFL, fcntl(b.slave, F_GETFL) | O_NONBLOCK);
    bplusHost = std::thread([&] {
      host::BPlusHostRequest q;
      q.direction = c.serverSends ? 'U' : 'D';
      q.remoteName = "data.bin";
      q.localPath = c.serverSends ? dir + "/p/data.bin" : source;
      host::FdBPlusHostIo io(b.slave);
      host::RunBPlusHost(io, host::BPlusHostOptions{}, q);
      bplusDone = true;
    });
  };

  // XModem/YModem senders clear their input before they listen, so the sender goes first and the
  // receiver follows once the sender has its file; the others start the receiver first.
  const bool xy = c.protocol <= 4;
  bool ok = true;
  if (bplus) {
    ok = startServer();
    if (ok) startBPlusHost();
  } else if (xy && !c.serverSends) {
    ok = startPeer();
  } else {
    ok = c.serverSends && xy ? startServer() : (c.serverSends ? startPeer() && startServer() : startServer() && startPeer());
  }
  if (!ok) r.notes = "cannot start";

  // The moment: at the direction query plus a little, or once so many bytes have crossed the line.
  const bool atDirection = c.by != StopBy::kHostKilled && rng() % 4 == 0;
  const uint32_t extraMs = rng() % 150;
  const size_t momentBytes = static_cast<size_t>((o.momentSpan ? o.momentSpan : o.fileSize) * (rng() % 70) / 100);
  uint64_t momentDueNs = 0;  // set once the trigger has happened
  bool acted = false;
  bool jammed = false;
  bool repeated = false;
  uint64_t actNs = 0;
  bool peerQuitPosted = false;
  uint64_t closedPeerLineNs = 0;
  bool hostSilent = false;  // the host no longer reads its end of the link

  const uint64_t startNs = host::MonotonicNs();
  const uint64_t runDeadline = startNs + static_cast<uint64_t>(o.runLimitMs) * 1000000;
  for (;;) {
    uint64_t now = host::MonotonicNs();
    server.Check();
    peer.Check();
    hostProc.Check();
    const bool serverDone = server.exited && (!session || session->Over() || hostSilent);
    const bool peerDone = bplus ? bplusDone.load() : peer.exited && (!peerSession || peerSession->Over());
    if (ok && serverDone && peerDone && (hostProc.pid < 0 || hostProc.exited)) break;
    if (!ok) break;  // what was started is killed below
    if (now >= runDeadline) {
      if (!server.exited) r.leftovers += "server ";
      if (!bplus && peer.pid > 0 && !peer.exited) r.leftovers += "peer ";
      if (hostProc.pid > 0 && !hostProc.exited) r.leftovers += "host ";
      if (bplus && !bplusDone) r.leftovers += "B+ host ";
      break;
    }

    // Start the second party of an X/Y pair once the sender has its file.
    if (ok && xy && !c.serverSends && peerHasFile && server.pid < 0 && !(ok = startServer())) r.notes = "cannot start";
    if (ok && xy && c.serverSends && serverHasFile && peer.pid < 0 && !(ok = startPeer())) r.notes = "cannot start";

    // The trigger and the act.
    const size_t crossed = written.size() + fromPeer;
    if (!momentDueNs && ok) {
      if (atDirection ? directionNs != 0 : (serverReady && crossed > momentBytes && crossed > 0)) {
        momentDueNs = (atDirection ? directionNs : now) + extraMs * 1000000ull;
        r.momentBytes = atDirection ? -1 : static_cast<int>(crossed);
      }
    }
    if (momentDueNs && !jammed && o.jamLeadMs >= 0 && now >= momentDueNs) {
      jammed = true;
      momentDueNs = now + static_cast<uint64_t>(o.jamLeadMs) * 1000000;
    }
    if (momentDueNs && !acted && now >= momentDueNs && (o.jamLeadMs < 0 || jammed)) {
      acted = true;
      actNs = now;
      r.stopped = !server.exited && !(session && session->CompletionCode() != 0);
      switch (c.by) {
        case StopBy::kQuitPost: session->PostQuit(); break;
        case StopBy::kSigterm: kill(server.pid, SIGTERM); break;
        case StopBy::kWindowClose: {
          std::string why;
          if (!o.closeWindow || !o.closeWindow(server.pid, why)) r.notes += "window not closed: " + why + "; ";
          break;
        }
        case StopBy::kLinkClosed: session.reset(); break;
        case StopBy::kHostKilled: kill(hostProc.pid, SIGKILL); break;
        case StopBy::kSigtermHostSilent:
          hostSilent = true;
          kill(server.pid, SIGTERM);
          break;
        case StopBy::kLineGone:
          close(a.master);
          a.master = -1;
          break;
      }
    }
    if (acted && !repeated && o.repeatStopAfterMs >= 0 && !server.exited &&
        now >= actNs + static_cast<uint64_t>(o.repeatStopAfterMs) * 1000000) {
      repeated = true;
      if (c.by == StopBy::kQuitPost && session) session->PostQuit();
      if (c.by == StopBy::kSigterm) kill(server.pid, SIGTERM);
    }
    // Once the server under test is gone, the remote side is told to stop too, or it would wait
    // out its own timeouts.
    if (server.exited && !bplus && peerSession && !peerSession->Over() && !peerQuitPosted) {
      peerSession->PostQuit();
      peerQuitPosted = true;
    }
    if (server.exited && bplus && !closedPeerLineNs && b.master >= 0) {
      close(b.master);  // the B+ host sees the line hang up
      b.master = -1;
      closedPeerLineNs = now;
    }

    // Poll: the links, the relays, the exits.
    pollfd fds[12];
    int n = 0;
    int iS = -1, iP = -1;
    if (session && !session->Over() && !hostSilent) {
      iS = n;
      fds[n++] = {session->Fd(), static_cast<short>(POLLIN | (session->WantsWrite() ? POLLOUT : 0)), 0};
    }
    if (peerSession && !peerSession->Over()) {
      iP = n;
      fds[n++] = {peerSession->Fd(), static_cast<short>(POLLIN | (peerSession->WantsWrite() ? POLLOUT : 0)), 0};
    }
    // The relays run while the server under test has the line set up; what the remote side sends
    // before that waits in the relay.
    const bool relaying = serverReady && !server.exited && a.master >= 0 && b.master >= 0;
    int iR = n;
    int wait = 200;
    if (relaying) {
      int w1 = aToB.Prepare(fds[n], fds[n + 1], now);
      if (jammed) fds[n].fd = -1;  // the server's end of the cable is no longer read
      int w2 = bToA.Prepare(fds[n + 2], fds[n + 3], now);
      n += 4;
      for (int w : {w1, w2})
        if (w >= 0) wait = std::min(wait, w);
    }
    for (Proc* p : {&server, &peer, &hostProc})
      if (p->pidfd >= 0 && !p->exited) fds[n++] = {p->pidfd, POLLIN, 0};
    int iH = -1;
    if (hostReadyFd >= 0) {
      iH = n;
      fds[n++] = {hostReadyFd, POLLIN, 0};
    }
    if (momentDueNs && !acted) wait = std::min<int>(wait, static_cast<int>((momentDueNs - std::min(momentDueNs, now)) / 1000000) + 1);
    if (acted && !repeated && o.repeatStopAfterMs >= 0) {
      uint64_t due = actNs + static_cast<uint64_t>(o.repeatStopAfterMs) * 1000000;
      wait = std::min<int>(wait, static_cast<int>((due - std::min(due, now)) / 1000000) + 1);
    }
    poll(fds, static_cast<nfds_t>(n), wait);
    now = host::MonotonicNs();
    if (iS >= 0 && session) {
      if (fds[iS].revents & POLLOUT) session->OnWritable();
      if (fds[iS].revents & (POLLIN | POLLHUP | POLLERR)) session->OnReadable();
    }
    if (iP >= 0 && peerSession) {
      if (fds[iP].revents & POLLOUT) peerSession->OnWritable();
      if (fds[iP].revents & (POLLIN | POLLHUP | POLLERR)) peerSession->OnReadable();
    }
    if (relaying) {
      aToB.Service(fds[iR], fds[iR + 1], now);
      uint64_t before = bToA.Delivered() + bToA.Pending();
      bToA.Service(fds[iR + 2], fds[iR + 3], now);
      fromPeer += bToA.Delivered() + bToA.Pending() - before;
    }
    if (iH >= 0 && (fds[iH].revents & (POLLIN | POLLHUP))) {
      char ch;
      if (read(hostReadyFd, &ch, 1) == 1) {
        serverReady = serverReady || ch == 'r';
        serverHasFile = serverHasFile || ch == 'f';
      } else {
        close(hostReadyFd);
        hostReadyFd = -1;
      }
    }
  }

  // What the server under test left behind.
  server.Check();
  r.serverExited = server.exited;
  r.serverStatus = server.status;
  if (server.exited && acted) r.stopToExitMs = (static_cast<double>(server.exitNs) - static_cast<double>(actNs)) / 1e6;
  // The last bytes it wrote may still be in the pty.
  for (char buf[512]; a.master >= 0;) {
    ssize_t got = read(a.master, buf, sizeof buf);
    if (got <= 0) break;
    written.append(buf, static_cast<size_t>(got));
  }
  r.lineBytes = written.size();
  r.abortCount = CountOf(written, AbortSequence());
  r.endsWithAbort = written.size() >= AbortSequence().size() &&
                    written.compare(written.size() - AbortSequence().size(), AbortSequence().size(), AbortSequence()) == 0;
  termios after{};
  r.termiosSame = tcgetattr(a.slave, &after) == 0 && std::memcmp(&before, &after, sizeof before) == 0;
  r.completion = session ? session->CompletionCode() : 0;
  peer.Check();
  r.peerExited = bplus ? bplusDone.load() : (peer.pid < 0 || peer.exited);
  // Nothing may outlive the run: what is still there now is killed and named.
  if (!server.exited && r.leftovers.find("server") == std::string::npos) r.leftovers += "server ";
  if (!bplus && peer.pid > 0 && !peer.exited && r.leftovers.find("peer") == std::string::npos) r.leftovers += "peer ";
  server.Kill();
  peer.Kill();
  hostProc.Kill();
  if (b.master >= 0) {
    close(b.master);
    b.master = -1;
  }
  if (bplusHost.joinable()) bplusHost.join();
  return r;
}

// Runs every case, `parallel` at a time, and returns the reports in the order of the cases.
inline std::vector<CancelReport> RunAllStopped(const std::vector<CancelCase>& cases, const CancelOptions& o,
                                               int parallel = 16) {
  std::vector<CancelReport> reports(cases.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < parallel; ++i)
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < cases.size();) reports[k] = RunStopped(cases[k], o);
    });
  for (auto& w : workers) w.join();
  return reports;
}

// The base seed: $TARSEL_CANCEL_SEED, or a fixed one.
inline uint32_t BaseSeed() {
  const char* e = getenv("TARSEL_CANCEL_SEED");
  return e && *e ? static_cast<uint32_t>(strtoul(e, nullptr, 10)) : 20240611u;
}

}  // namespace tarsel::e2e
