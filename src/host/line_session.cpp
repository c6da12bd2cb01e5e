// The send and receive commands: one session on the line from -l or --stdio.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "host/command_session.h"
#include "host/line_tidy.h"
#include "host/owned_fd.h"
#include "host/run_commands.h"
#include "host/session_report.h"
#include "host/stdio_line.h"
#include "platform/signal_pipe.h"

namespace tarsel::host {

// Runs one session on the line from -l or --stdio.
int RunLineSession(const CommonOptions& o, const HostSessionConfig& config, const std::string& workDir) {
  InstallQuitSignals();
  ProgressDisplay display(MakeDisplay(o));
  SayDisplayNote(o, display);
  SerialLine line;
  int lineFd = -1;
  OwnedFd bridgeHost, bridgeServer;
  std::vector<std::unique_ptr<ByteRelay>> relays;
  OwnedFd reopened;
  if (o.stdio) {
    if (SameFile(STDIN_FILENO, STDOUT_FILENO)) lineFd = StdioLineFd(reopened);
    if (lineFd < 0) {
      // Two pipes (or files): bridge them to the server through a socket of our own.
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        display.Error(std::string("cannot create the stdio bridge: ") + std::strerror(errno));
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
      display.Error(error);
      return kExitFailed;
    }
    lineFd = line.Fd();
  }
  // The line as the server finds it: put back by tarsel if the server cannot do it itself. With
  // -l that is the settings SerialLine set (its close puts back the ones before); with --stdio
  // it is the parent's line, stdin and stdout both.
  std::vector<SavedLineFd> saved;
  if (o.stdio) {
    saved.push_back(SaveLineFd(STDIN_FILENO));
    if (!SameFile(STDIN_FILENO, STDOUT_FILENO) || lineFd == STDOUT_FILENO) saved.push_back(SaveLineFd(STDOUT_FILENO));
    if (lineFd != STDIN_FILENO && lineFd != STDOUT_FILENO && lineFd != bridgeServer.fd) saved.push_back(SaveLineFd(lineFd));
  } else {
    saved.push_back(SaveLineFd(lineFd));
  }
  Running r;
  const bool bridged = bridgeServer.fd >= 0;
  r.tidyLine = [&saved, lineFd, bridged] {
    int writeFd = bridged ? STDOUT_FILENO : lineFd, readFd = bridged ? STDIN_FILENO : lineFd;
    // Non-blocking as the server left it, so neither end can hang the abort.
    for (int fd : {writeFd, readFd}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SendLineAbort(writeFd, readFd);
    for (const SavedLineFd& s : saved) RestoreLineFd(s);
  };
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

int RunSend(const SendOptions& o) {
  HostSessionConfig c = BaseConfig(o, kDirectionSend);
  c.sendFiles = o.files;
  return RunLineSession(o, c, "");
}

int RunReceive(const ReceiveOptions& o) {
  HostSessionConfig c = BaseConfig(o, kDirectionReceive);
  c.existing = o.existing;
  c.destDir = o.dir;
  c.receiveName = o.name;
  c.applyFileTimes = !o.arrivalTime;
  return RunLineSession(o, c, o.dir);
}

}  // namespace tarsel::host
