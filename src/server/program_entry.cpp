#include "server/program_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/display_module.h"
#include "platform/host_wire.h"
#include "platform/posix_serial.h"
#include "platform/signal_pipe.h"
#include "shell/host_link.h"
#include "shell/progress_window.h"

namespace tarsel {

uint16_t ParseHostHandle(const char* text) {
  if (!text) return 0;
  return static_cast<uint16_t>(std::atol(text) & 0xFFFF);
}

ServerOptions ParseServerOptions(int argc, char** argv) {
  ServerOptions o;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], kArgPacingOff) == 0) o.pacingOff = true;
    else if (std::strcmp(argv[i], kArgFileModeOn) == 0) o.fileModeOn = true;
    else if (std::strcmp(argv[i], kArgReceivedModes) == 0) o.receivedModes = true;
    else if (std::strcmp(argv[i], kArgBPlusMarks) == 0) o.bplusMarks = true;
    else if (std::strcmp(argv[i], kArgZModemWindowReceiver) == 0) o.zmodemWindowFromReceiver = true;
    else if (std::strcmp(argv[i], kArgCancelMark) == 0) o.cancelMark = true;
    else if (std::strncmp(argv[i], kArgProgressInterval, std::strlen(kArgProgressInterval)) == 0) {
      // Digits only, within a minute; anything else leaves every report going at once.
      const char* v = argv[i] + std::strlen(kArgProgressInterval);
      char* end = nullptr;
      long ms = std::strtol(v, &end, 10);
      if (*v >= '0' && *v <= '9' && *end == '\0' && ms >= 1 && ms <= 60000) o.progressIntervalMs = static_cast<uint32_t>(ms);
    }
  }
  return o;
}

int ServerMain(int argc, char** argv, const EngineTable& engines, const char* displayModule) {
  // Headless until something is to be seen; then the window module opens the display.
  std::unique_ptr<ProgressView> headless = MakeHeadlessView();
  std::unique_ptr<ProgressView> display;
  Session s;
  s.view = headless.get();
  int quitFd = -1;
  std::unique_ptr<HostTransport> host;
  s.openDisplayView = [&]() -> ProgressView* {
    DisplayViewRequest r;
    r.wakeFds[0] = quitFd;
    r.wakeFds[1] = host ? host->PollFd() : -1;
    std::string why;
    display = LoadDisplayView(displayModule, r, why);
    // An unset DISPLAY is the host's choice (tarsel says so itself); anything else is news.
    if (!display && why != kNoDisplaySet) std::fprintf(stderr, "tarsel-xfer: no window: %s\n", why.c_str());
    return display.get();
  };
  s.hostWindow = ParseHostHandle(argc > 1 ? argv[1] : "");
  s.transferMessage = RegisteredMessageNumber(kTransferMessageName);  // before the handle is tested
  if (s.hostWindow == 0) {
    ShowMessageBox(s, "File Transfer", "This program should only be run\nby Tarsel.", kIconStop);
    return 0;
  }
  ServerOptions options = ParseServerOptions(argc, argv);
  s.pacingOff = options.pacingOff;
  s.zmSendFileMode = options.fileModeOn;
  s.applyReceivedModes = options.receivedModes;
  s.bplusMarks = options.bplusMarks;
  s.reports.intervalMs = options.progressIntervalMs;
  s.zmodemWindowFromReceiver = options.zmodemWindowFromReceiver;
  s.cancelMark = options.cancelMark;
  for (int i = 2; i < argc; ++i) s.engineOptions.emplace_back(argv[i]);

  // Handle 1 is the stand-alone mode, which names no window; so does a handle that is not a
  // connected socket.
  if (s.hostWindow != 1) host = ConnectHostSocket(s.hostWindow);
  if (!host) host = NoHostWindow();
  s.host = host.get();

  PollWaiter waiter;
  s.waiter = &waiter;
  waiter.AddWakeSource([&host] { return host->PollFd(); });  // left out once the link is gone
  quitFd = InstallQuitSignals();
  waiter.AddWakeSource(quitFd);
  host->WatchQuitSignals(quitFd);
  // The view changes once a window is shown: its fd is asked at every wait.
  waiter.AddWakeSource([&s] { return s.view->PollFd(); }, [&s] { return s.view->EventsQueued(); });
  s.takeQuitSignal = TakeQuitSignal;

  s.openPort = [](uint16_t id) { return OpenPosixSerial(id); };
  s.openStandAlonePort = [] {
    const char* path = std::getenv("TARSEL_COM1");
    return OpenSerialPath(path && *path ? path : "/dev/ttyS0");
  };
  RunSession(s, engines);
  return 0;
}

}  // namespace tarsel
