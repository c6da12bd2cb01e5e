#include "server/program_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) words.emplace_back(argv[i]);
  return ParseServerArguments(words);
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
  s.options = ParseServerOptions(argc, argv);
  s.reports.intervalMs = s.options.progressIntervalMs;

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
