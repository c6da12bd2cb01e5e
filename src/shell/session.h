// The session record: everything one transfer session holds, owned by the program entry and passed
// to every operation. There are no hidden globals, so a test can build a fresh session, and two
// engines can run side by side in one process.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_codes.h"
#include "platform/host_transport.h"
#include "platform/progress_view.h"
#include "platform/serial_device.h"
#include "platform/tick_clock.h"
#include "platform/waiter.h"
#include "shell/engine_entry.h"
#include "shell/progress_window_model.h"
#include "shell/report_coalescing.h"
#include "shell/serial_port_record.h"
#include "shell/server_options.h"

namespace tarsel {

struct Session {
  // Platform seams (not owned).
  TickClock* clock = &MonotonicClock();
  Waiter* waiter = nullptr;
  HostTransport* host = nullptr;
  ProgressView* view = nullptr;
  // Opens the screen: the display view, or null to stay with `view`. Asked once, and only when
  // something is to be seen (a shown window, a message box): a hidden window needs no display.
  std::function<ProgressView*()> openDisplayView;
  // How a port id names a device: the inherited fd of that number in production.
  std::function<std::unique_ptr<SerialDevice>(uint16_t portId)> openPort;
  // Stand-alone mode (handle 1): opens the first serial port itself. Null device if it cannot.
  std::function<std::unique_ptr<SerialDevice>()> openStandAlonePort;
  // Returns true when a quit signal (SIGINT, SIGTERM, SIGHUP) has arrived; may be empty.
  std::function<bool()> takeQuitSignal;

  // Session values.
  uint16_t hostWindow = 0;
  uint16_t transferMessage = 0;
  uint16_t sessionProtocol = 0;
  uint16_t windowMode = 0;
  uint16_t sessionDirection = 0;
  uint16_t cancelRequested = 0;
  // A broken host link is the quit message, taken once as a posted quit is: set again on every
  // pump, it would cut short the waits of the abort sequence that tells the remote side.
  bool linkLossTaken = false;
  // A second stop came while an engine was telling the remote side about the first (Kermit's error
  // packet): the abort sequence then waits for no silence, as it would for a stop during its own wait.
  bool stopRepeated = false;
  // What the host switched on after the handle (shell/server_options.h).
  ServerOptions options;

  // The file being received, for what is done to it when it is complete.
  struct ReceivedFileNote {
    int fd = -1;          // a second handle on it (our own: the engine closes its stream), or -1
    bool created = false;  // this receive created it
    int mode = -1;        // the permission mode its sender announced, -1 none
    ReceivedFileNote() = default;
    ReceivedFileNote(const ReceivedFileNote&) = delete;
    ReceivedFileNote& operator=(const ReceivedFileNote&) = delete;
    ~ReceivedFileNote() {
      if (fd >= 0) close(fd);
    }
  } receivedFile;
  ReportCoalescing reports;

  SerialPort port;
  ProgressWindow window;
};

// Runs one whole session in the order of the program's design: queries, port set-up, window,
// engine, then owner enabled again, abort sequence if cancelled, purge, restore, window destroyed,
// completion code posted last.
void RunSession(Session& s, const EngineTable& engines);

}  // namespace tarsel
