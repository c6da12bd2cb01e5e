#include "host/run_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <thread>

#include "host/bplus_host.h"
#include "host/byte_relay.h"
#include "host/progress_display.h"
#include "host/protocol_names.h"
#include "host/serve_loop.h"
#include "host/server_launch.h"
#include "host/session_report.h"
#include "host/usage_checks.h"
#include "platform/signal_pipe.h"

namespace tarsel::host {
namespace {

constexpr int kReapTimeoutMs = 5000;
constexpr int kLoopPeerGraceMs = 10000;
constexpr size_t kSampleSize = 64 * 1024;
constexpr const char* kProgressIntervalArg = "--progress-interval=100";

void Error(const std::string& text) { std::fprintf(stderr, "tarsel: %s\n", text.c_str()); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// One server with its session, the display wired to its events.
struct Running {
  std::unique_ptr<HostSession> session;
  pid_t pid = -1;
  std::string label;
  uint64_t startNs = 0;
  std::vector<std::string> receivedPaths;  // receive side: the paths handed to the server, in order
  bool startTimedOut = false;              // the remote side did not start within --start-timeout
};

bool Start(Running& r, const std::string& label, int lineFd, const HostSessionConfig& config,
           const CommonOptions& o, const std::string& workDir, ProgressDisplay& display) {
  LaunchOptions lo;
  lo.serverPath = o.serverPath;
  lo.lineFd = lineFd;
  lo.workDir = workDir;
  if (!o.paced) lo.extraArgs.push_back("--pacing=off");
  // Progress at most ten times a second (the last of each file always comes): what a display
  // shows, without a host round trip per block.
  lo.extraArgs.push_back(kProgressIntervalArg);
  // A ZModem receiver that announces it takes a whole stream gets one, as from other senders.
  lo.extraArgs.push_back("--zmodem-window=receiver");
  lo.extraArgs.push_back("--file-mode=on");  // ZModem headers carry the file's mode, as sz's do
  if (config.protocol == kProtocolBPlus) lo.extraArgs.push_back(kBPlusMarksArg);  // see HostSession
  if (o.protocol == kProtocolKermit && !o.kermitBasic) {
    // Kermit's long packets, windows and attributes, each used when the peer offers it too.
    lo.extraArgs.push_back("--kermit-extensions");
    if (o.literalNames) lo.extraArgs.push_back("--kermit-names=literal");
    if (o.prefixAll) lo.extraArgs.push_back("--kermit-prefix=all");
  }
  LaunchedServer ls;
  std::string error;
  if (!LaunchServer(lo, ls, error)) {
    Error(error);
    return false;
  }
  r.label = label;
  r.pid = ls.pid;
  r.startNs = MonotonicNs();
  r.session = std::make_unique<HostSession>(ls.linkFd, config);
  Running* self = &r;
  r.session->SetEventSink([self, &display](const HostEvent& e) {
    // Refused files too (an empty path), so the loop pairs each source with its own copy.
    if (e.kind == HostEventKind::kFileInfo && self->session->Config().direction == kDirectionReceive)
      self->receivedPaths.push_back(e.path);
    display.OnEvent(e, self->label, self->session->Totals());
  });
  return true;
}

SessionFacts FactsOf(const Running& r, bool interrupted, const CommonOptions& o) {
  SessionFacts f;
  f.protocol = r.session->Config().protocol;
  f.direction = r.session->Config().direction;
  f.completion = r.session->CompletionCode();
  f.interrupted = interrupted;
  f.startTimedOut = r.startTimedOut;
  f.startTimeoutS = o.startTimeoutS;
  f.seconds = (MonotonicNs() - r.startNs) / 1e9;
  f.totals = r.session->Totals();
  return f;
}

// Says why a session failed, in one line, when it did.
void ExplainFailure(const Running& r, const SessionFacts& f, ProgressDisplay& display) {
  std::string why = FailureReason(f);
  if (why.empty()) return;
  const std::string proto = kProtocolCliNames[f.protocol < kHostProtocolCount ? f.protocol : 0];
  display.Line("tarsel: " + r.label + " (" + proto + ") " + why, true);
}

void Summarise(const Running& r, const SessionFacts& facts, ProgressDisplay& display, bool withLabel) {
  SummaryFigures f;
  f.filesOk = facts.totals.filesOk;
  f.filesFailed = facts.totals.filesFailed;
  f.bytes = facts.totals.bytes + facts.totals.partialBytes;  // what went over the line, cut files included
  f.seconds = facts.seconds;
  f.outcome = OutcomeWord(facts);
  if (!facts.totals.lastFailedPath.empty()) {
    // A failed file keeps what was written: say where, so nobody takes it for a whole one.
    std::string dir = r.session->Config().destDir;
    std::string p = dir.empty() || dir == "." ? facts.totals.lastFailedPath : dir + "/" + facts.totals.lastFailedPath;
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) f.keptPartial = p;
  }
  std::string line = FormatSummary(f);
  if (withLabel) line.insert(std::strlen("tarsel: "), r.label + ": ");
  display.Line(line, true);
}

DisplayOptions MakeDisplay(const CommonOptions& o) {
  if (std::string note = NoDisplayNote(o.windowMode, std::getenv("DISPLAY")); !note.empty()) Error(note);
  DisplayOptions d;
  d.quiet = o.quiet;
  d.events = o.events;
  d.eventsOut = o.stdio ? stderr : stdout;
  d.textOut = stderr;
  d.terminal = isatty(STDERR_FILENO) == 1;
  d.progress = ResolveProgressMode(o.progress, STDERR_FILENO);
  d.width = LineWidthOf(STDERR_FILENO);
  d.showStoredName = o.protocol <= kProtocolLastXModem;
  return d;
}

// Serves the given sessions (and relays) to the end, reaps the servers, prints the summaries.
// A file that failed fails the command even when the batch went on past it (ZModem and Kermit
// skip such a file and the session still succeeds): a script must not take it for a success.
int Serve(std::vector<Running*> rs, std::vector<ByteRelay*> relays, ProgressDisplay& display, int peerGraceMs,
          const CommonOptions& o, int startTimeoutS = 0) {
  std::vector<ServedServer> served;
  for (Running* r : rs) served.push_back({r->session.get(), r->pid});
  ServeLimits limits;
  limits.peerGraceMs = peerGraceMs;
  limits.startTimeoutMs = startTimeoutS * 1000;
  ServeResult res = ServeUntilDone(served, relays, InstallQuitSignals(), limits);
  for (size_t i = 0; i < rs.size(); ++i) rs[i]->startTimedOut = served[i].startTimedOut;
  for (Running* r : rs) ReapServer(r->pid, kReapTimeoutMs);
  display.Finish();
  std::vector<SessionFacts> facts;
  for (Running* r : rs) facts.push_back(FactsOf(*r, res.interrupted, o));
  for (size_t i = 0; i < rs.size(); ++i) ExplainFailure(*rs[i], facts[i], display);
  for (size_t i = 0; i < rs.size(); ++i) Summarise(*rs[i], facts[i], display, rs.size() > 1);
  if (res.interrupted) return kExitInterrupted;
  for (const SessionFacts& f : facts)
    if (SessionFailed(f)) return kExitFailed;
  return kExitOk;
}

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool ReadsAndWrites(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

// The line of --stdio when stdin and stdout are one device: the fd that both reads and writes it.
// A terminal program passes one read-write fd on both; a shell's `<DEV >DEV` opens the device twice,
// read-only and write-only, and the server needs a read-write fd for it (and its settings), so the
// device is opened once more through stdin. -1 when none can be had (the caller bridges instead).
int StdioLineFd(Fd& reopened) {
  if (ReadsAndWrites(STDIN_FILENO)) return STDIN_FILENO;
  if (ReadsAndWrites(STDOUT_FILENO)) return STDOUT_FILENO;
  reopened.fd = open("/proc/self/fd/0", O_RDWR | O_NOCTTY | O_CLOEXEC);
  return reopened.fd;
}

// Runs one session on the line from -l or --stdio.
int RunOne(const CommonOptions& o, const HostSessionConfig& config, const std::string& workDir) {
  InstallQuitSignals();
  ProgressDisplay display(MakeDisplay(o));
  SerialLine line;
  int lineFd = -1;
  Fd bridgeHost, bridgeServer;
  std::vector<std::unique_ptr<ByteRelay>> relays;
  Fd reopened;
  if (o.stdio) {
    if (SameFile(STDIN_FILENO, STDOUT_FILENO)) lineFd = StdioLineFd(reopened);
    if (lineFd < 0) {
      // Two pipes (or files): bridge them to the server through a socket of our own.
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        Error(std::string("cannot create the stdio bridge: ") + std::strerror(errno));
        return kExitFailed;
      }
      bridgeHost.fd = sv[0];
      bridgeServer.fd = sv[1];
      fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
      lineFd = sv[1];
      relays.push_back(std::make_unique<ByteRelay>(STDIN_FILENO, sv[0], 0));
      relays.push_back(std::make_unique<ByteRelay>(sv[0], STDOUT_FILENO, 0));
    }
  } else {
    std::string error;
    if (!line.Open(o.device, o.line, error)) {
      Error(error);
      return kExitFailed;
    }
    lineFd = line.Fd();
  }
  Running r;
  const std::string label = config.bplusBoth ? "bplus" : config.direction == kDirectionSend ? "send" : "receive";
  display.Line(SessionStartLine(label, o.protocol, o.stdio ? "" : o.device, o.line.baud, o.line.dataBits,
                                o.line.parity == LineParity::kNone ? 'N' : o.line.parity == LineParity::kEven ? 'E' : 'O'));
  if (!Start(r, label, lineFd, config, o, workDir, display))
    return kExitFailed;
  if (bridgeServer.fd >= 0) {  // the server holds its own copy now
    close(bridgeServer.fd);
    bridgeServer.fd = -1;
  }
  std::vector<ByteRelay*> rp;
  for (auto& p : relays) rp.push_back(p.get());
  return Serve({&r}, rp, display, -1, o, o.startTimeoutS);
}

}  // namespace

int RunLineSession(const CommonOptions& o, const HostSessionConfig& config, const std::string& workDir) {
  return RunOne(o, config, workDir);
}

namespace {

HostSessionConfig BaseConfig(const CommonOptions& o, uint16_t direction) {
  HostSessionConfig c;
  c.protocol = o.protocol;
  c.direction = direction;
  c.windowMode = o.windowMode;
  return c;
}

// A temporary directory removed when this goes out of scope (unless kept).
struct TempDir {
  std::string path;
  bool keep = false;
  bool Make() {
    char tmpl[] = "/tmp/tarsel-loop-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    path = tmpl;
    return true;
  }
  ~TempDir() {
    if (!path.empty() && !keep) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

// The embedded sample: 64 KiB of reproducible bytes that exercise every byte value and escapes.
bool WriteSample(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < kSampleSize; ++i) {
    x = x * 1103515245u + 12345u;
    out.put(static_cast<char>(i < 256 ? i : (x >> 16)));
  }
  return static_cast<bool>(out);
}

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool OpenPair(int& master, int& slave) {
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  termios tio;
  if (tcgetattr(slave, &tio) == 0) {  // raw from the start, so nothing is echoed before the server sets it
    LineSettings s;
    ApplyLineSettings(s, tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  return true;
}

// Serves one session until its server has asked the last question before its engine runs (the
// direction), at most 5 s.
void ServeUntilEngineRuns(Running& r) {
  const uint64_t start = MonotonicNs();
  auto asked = [&r] {
    for (uint16_t q : r.session->Queries())
      if (q == kHcDirection) return true;
    return false;
  };
  while (!r.session->Over() && !asked() && MonotonicNs() - start < 5000000000ull) {
    pollfd p{r.session->Fd(), static_cast<short>(POLLIN | (r.session->WantsWrite() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10) > 0) {
      if (p.revents & POLLOUT) r.session->OnWritable();
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) r.session->OnReadable();
    }
  }
}

// The virtual null-modem cable: two pty pairs whose masters the loop relays to each other; the
// two ends of the line are the slaves.
struct Cable {
  Fd masterA, slaveA, masterB, slaveB;
  bool Open() {
    int m, s;
    if (!OpenPair(m, s)) return Failed();
    masterA.fd = m;
    slaveA.fd = s;
    if (!OpenPair(m, s)) return Failed();
    masterB.fd = m;
    slaveB.fd = s;
    return true;
  }

 private:
  static bool Failed() {
    Error(std::string("cannot open a pty: ") + std::strerror(errno));
    return false;
  }
};

// `loop -p bplus`: B+ transfers are started by the remote host, so the other end of the cable is the
// built-in B Plus host. For each file the host sends it to our server (a download, window 2, CRC),
// which stores it in `dest` under the receive policy; then the copy is compared.
int LoopBPlus(const LoopOptions& o, const std::vector<std::string>& files, const std::string& dest,
              ProgressDisplay& display) {
  int status = kExitOk;
  for (const std::string& file : files) {
    Cable cable;
    if (!cable.Open()) return kExitFailed;
    int mA = cable.masterA.fd, sA = cable.slaveA.fd, mB = cable.masterB.fd, sB = cable.slaveB.fd;
    Fd& masterB = cable.masterB;
    fcntl(sB, F_SETFL, fcntl(sB, F_GETFL) | O_NONBLOCK);
    ByteRelay aToB(mA, mB, o.rate), bToA(mB, mA, o.rate);
    HostSessionConfig rc = BaseConfig(o, kDirectionReceive);
    rc.existing = o.existing;
    rc.destDir = dest;
    Running receiver;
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
      poll(fds, 4, 20);
      now = MonotonicNs();
      aToB.Service(fds[0], fds[1], now);
      bToA.Service(fds[2], fds[3], now);
    }
    close(masterB.fd);  // a host still waiting sees the line hang up
    masterB.fd = -1;
    peer.join();
    std::string verdict, src, got;
    ReadWhole(file, src);
    bool match = false;
    if (receiver.receivedPaths.empty()) verdict = "not received";
    else if (receiver.receivedPaths[0].empty()) verdict = "not received (refused)";
    else if (!ReadWhole(dest + "/" + receiver.receivedPaths[0], got)) verdict = "not received (" + receiver.receivedPaths[0] + " missing)";
    else match = CompareReceived(src, got, false, verdict);
    if (!hostResult.ok) verdict += " (B+ host: " + hostResult.error + ")";
    display.Line("tarsel: loop: " + file + ": " + verdict, true);
    if (rcode != kExitOk) status = rcode;
    else if (!match && status == kExitOk) status = kExitFailed;
    if (rcode == kExitInterrupted) break;
  }
  if (!o.dir.empty()) display.Line("tarsel: loop: received files are in " + dest);
  return status;
}

}  // namespace

std::string CheckSendFiles(const std::vector<std::string>& files) {
  if (files.empty()) return "no file to send";
  for (const std::string& f : files) {
    if (f.size() > kMaxSendPath)
      return "path longer than " + std::to_string(kMaxSendPath) + " bytes: " + f.substr(0, 40) + "...";
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + f + ": " + std::strerror(errno);
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) return f + " is not a regular file";
  }
  return "";
}

bool CompareReceived(const std::string& source, const std::string& received, bool padOk, std::string& verdict) {
  if (received == source) {
    verdict = "identical";
    return true;
  }
  if (received.size() > source.size() && received.compare(0, source.size(), source) == 0) {
    size_t extra = received.size() - source.size();
    bool allPad = received.find_first_not_of('\x1A', source.size()) == std::string::npos;
    if (padOk && allPad) {
      verdict = "identical, padded with " + std::to_string(extra) + " bytes of 0x1A";
      return true;
    }
    verdict = "the source plus " + std::to_string(extra) + " extra bytes";
    return false;
  }
  size_t n = std::min(source.size(), received.size());
  size_t at = 0;
  while (at < n && source[at] == received[at]) ++at;
  verdict = at == n ? "short: " + std::to_string(received.size()) + " of " + std::to_string(source.size()) + " bytes"
                    : "differs from byte " + std::to_string(at);
  return false;
}

int RunSend(const SendOptions& o) {
  HostSessionConfig c = BaseConfig(o, kDirectionSend);
  c.sendFiles = o.files;
  return RunOne(o, c, "");
}

int RunReceive(const ReceiveOptions& o) {
  HostSessionConfig c = BaseConfig(o, kDirectionReceive);
  c.existing = o.existing;
  c.destDir = o.dir;
  c.receiveName = o.name;
  c.applyFileTimes = !o.arrivalTime;
  return RunOne(o, c, o.dir);
}

int RunLoop(const LoopOptions& o) {
  InstallQuitSignals();
  ProgressDisplay display(MakeDisplay(o));
  TempDir sourceDir, destDir;
  std::vector<std::string> files = o.files;
  if (files.empty()) {
    if (!sourceDir.Make() || !WriteSample(sourceDir.path + "/sample.bin")) {
      Error("cannot write the sample file in /tmp");
      return kExitFailed;
    }
    files.push_back(sourceDir.path + "/sample.bin");
    display.Line("tarsel: loop: sending a generated 64 KiB sample with " +
                 std::string(kProtocolCliNames[o.protocol]));
  }
  if (std::string e = CheckSendFiles(files); !e.empty()) {
    Error(e);
    return kExitUsage;
  }
  std::string dest = o.dir;
  if (dest.empty()) {
    if (!destDir.Make()) {
      Error("cannot make a temporary directory in /tmp");
      return kExitFailed;
    }
    dest = destDir.path;
  } else {
    struct stat st;
    if (stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Error("no such directory: " + dest);
      return kExitUsage;
    }
  }

  if (o.protocol == kProtocolBPlus) return LoopBPlus(o, files, dest, display);

  Cable cable;
  if (!cable.Open()) return kExitFailed;
  int mA = cable.masterA.fd, sA = cable.slaveA.fd, mB = cable.masterB.fd, sB = cable.slaveB.fd;
  ByteRelay aToB(mA, mB, o.rate), bToA(mB, mA, o.rate);

  HostSessionConfig sc = BaseConfig(o, kDirectionSend);
  sc.sendFiles = files;
  HostSessionConfig rc = BaseConfig(o, kDirectionReceive);
  rc.existing = o.existing;
  rc.destDir = dest;
  Running sender, receiver;
  // The receiver first, as in a real session: its engine is running (and has asked for the file)
  // when the sender starts, and the sender takes its waiting start character.
  if (!Start(receiver, "receive", sB, rc, o, dest, display)) return kExitFailed;
  ServeUntilEngineRuns(receiver);
  if (!Start(sender, "send", sA, sc, o, "", display)) {
    kill(receiver.pid, SIGTERM);
    ReapServer(receiver.pid, kReapTimeoutMs);
    return kExitFailed;
  }
  int rcode = Serve({&sender, &receiver}, {&aToB, &bToA}, display, kLoopPeerGraceMs, o);

  // Compare what arrived with what was sent, file by file in order.
  bool padOk = o.protocol <= 2;
  bool allMatch = true;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string verdict;
    std::string src, got;
    ReadWhole(files[i], src);
    if (i >= receiver.receivedPaths.size()) {
      verdict = "not received";
      allMatch = false;
    } else if (receiver.receivedPaths[i].empty()) {
      verdict = "not received (refused)";
      allMatch = false;
    } else if (!ReadWhole(dest + "/" + receiver.receivedPaths[i], got)) {
      verdict = "not received (" + receiver.receivedPaths[i] + " missing)";
      allMatch = false;
    } else if (!CompareReceived(src, got, padOk, verdict)) {
      allMatch = false;
    }
    display.Line("tarsel: loop: " + files[i] + ": " + verdict, true);
  }
  if (!o.dir.empty()) display.Line("tarsel: loop: received files are in " + dest);
  if (rcode == kExitOk && !allMatch) rcode = kExitFailed;
  return rcode;
}

}  // namespace tarsel::host
