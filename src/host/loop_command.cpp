// The loop command: our sender and our receiver on the two ends of a virtual null-modem cable (or
// the built-in B Plus host for bplus), then each copy compared with its source.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "host/byte_relay.h"
#include "host/command_session.h"
#include "host/file_compare.h"
#include "host/loop_bplus.h"
#include "host/loop_cable.h"
#include "host/loop_sample.h"
#include "host/protocol_names.h"
#include "host/run_commands.h"
#include "host/server_launch.h"
#include "host/usage_checks.h"
#include "platform/signal_pipe.h"
#include "platform/protocols.h"
#include "platform/tick_clock.h"

namespace tarsel::host {
namespace {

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

// Serves one session until its server has asked the last question before its engine runs (the
// direction), at most 5 s.
void ServeUntilEngineRuns(Running& r) {
  const uint64_t start = MonotonicNs();
  auto asked = [&r] {
    for (uint16_t q : r.session->Queries())
      if (q == HC_DIRECTION) return true;
    return false;
  };
  while (!r.session->Over() && !asked() && MonotonicNs() - start < NsOf(std::chrono::seconds(5))) {
    pollfd p{r.session->Fd(), static_cast<short>(POLLIN | (r.session->WantsWrite() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10) > 0) {
      if (p.revents & POLLOUT) r.session->OnWritable();
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) r.session->OnReadable();
    }
  }
}

}  // namespace

int RunLoop(const LoopOptions& o) {
  InstallQuitSignals();
  DisplayOptions shown = MakeDisplay(o);
  shown.barLabel = "receive";  // what arrived; the sender's count runs ahead by what the cable holds
  ProgressDisplay display(shown);
  SayDisplayNote(o, display);
  TempDir sourceDir, destDir;
  std::vector<std::string> files = o.files;
  if (files.empty()) {
    if (!sourceDir.Make() || !WriteSample(sourceDir.path + "/sample.bin")) {
      CommandError("cannot write the sample file in /tmp");
      return kExitFailed;
    }
    files.push_back(sourceDir.path + "/sample.bin");
    display.Line("tarsel: loop: sending a generated 64 KiB sample with " +
                 std::string(TraitsOf(o.protocol).cliName));
  }
  if (std::string e = CheckSendFiles(files); !e.empty()) {
    CommandError(e);
    return kExitUsage;
  }
  std::string dest = o.dir;
  if (dest.empty()) {
    if (!destDir.Make()) {
      CommandError("cannot make a temporary directory in /tmp");
      return kExitFailed;
    }
    dest = destDir.path;
  } else {
    struct stat st;
    if (stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      CommandError("no such directory: " + dest);
      return kExitUsage;
    }
  }

  if (TraitsOf(o.protocol).remoteChoosesDirection) return LoopBPlus(o, files, dest, display);

  Cable cable;
  if (!cable.Open(o.rate ? o.rate * 10 : 115200)) return kExitFailed;  // 10 bits a byte
  int mA = cable.masterA.fd, sA = cable.slaveA.fd, mB = cable.masterB.fd, sB = cable.slaveB.fd;
  ByteRelay aToB(mA, mB, o.rate), bToA(mB, mA, o.rate);

  HostSessionConfig sc = BaseConfig(o, kDirectionSend);
  sc.sendFiles = files;
  HostSessionConfig rc = BaseConfig(o, kDirectionReceive);
  rc.existing = o.existing;
  rc.destDir = dest;
  Running sender, receiver;
  receiver.tempDest = o.dir.empty();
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
  // The generated sample's directory is gone by the time anyone reads this: name the file only.
  std::vector<std::string> names = files;
  if (o.files.empty()) names = {"sample.bin"};
  bool allMatch = CompareAndReport(files, receiver.receivedPaths, dest, TraitsOf(o.protocol).padsLastBlock, "", display,
                                   o.existing == ExistingPolicy::kRefuse, &names);
  if (!o.dir.empty()) display.Line("tarsel: loop: received files are in " + dest);
  if (rcode == kExitOk && !allMatch) rcode = kExitFailed;
  return rcode;
}

}  // namespace tarsel::host
