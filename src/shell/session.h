// The session record: everything one transfer session holds, owned by the program entry and passed
// to every operation. There are no hidden globals, so a test can build a fresh session, and two
// engines can run side by side in one process.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_transport.h"
#include "platform/progress_view.h"
#include "platform/serial_device.h"
#include "platform/tick_clock.h"
#include "platform/waiter.h"

namespace tarsel {

enum TransferProtocol : uint16_t {
  kXModem = 0,
  kXModemCrc = 1,
  kXModem1K = 2,
  kYModem = 3,
  kYModemG = 4,
  kZModem = 5,
  kKermit = 6,
  kBPlus = 7,
};
inline constexpr int kProtocolCount = 8;

enum TransferDirection : uint16_t { kDirectionSend = 1, kDirectionReceive = 2 };

// User-space queues in front of the device, so that a byte costs no system call.
inline constexpr size_t kRxQueueSize = 16 * 1024;
inline constexpr size_t kTxQueueSize = 16 * 1024;

// State of the serial port layer.
struct SerialPort {
  uint16_t portId = 0;
  SavedPortState savedPortState;
  bool portStateSaved = false;  // false: CommOpenPort read nothing, so the restore applies nothing
  uint32_t portBaudRate = 0;    // the real rate; kNominalBaudRate for a line without settings
  std::unique_ptr<SerialDevice> device;

  uint8_t rx[kRxQueueSize];
  size_t rxHead = 0, rxTail = 0;  // bytes rx[rxHead..rxTail) are waiting
  uint8_t tx[kTxQueueSize];
  size_t txHead = 0, txTail = 0;  // bytes tx[txHead..txTail) not yet handed to the device
  size_t kernelOut = 0;           // device's output count as last read (refreshed on every flush)
  size_t txHold = 512;            // CommPutByte holds the writer above this (see CommOpenPort)
  bool txJammed = false;          // a hold already waited its 10 s in vain; later bytes do not wait again
  bool txRefused = false;         // the device failed a write (the line is gone): every byte is refused

  // Reading in batches (see CommExpectBytes): bytes the engine still expects of its packet, what
  // the last read that returned data brought, and whether the line looks paced at the port's rate.
  size_t rxExpect = 0;
  size_t rxLastFill = 0;
  bool rxPaced = false;
  bool rxDrained = false;  // the last read took all the device held
  // CommInputPending reads the device again only once a tick has passed since the last read, or
  // the bytes handed to it since then make a window's worth (a line whose clock stands still).
  size_t writtenSinceRead = 0;
  uint32_t lastReadTick = 0;
};

// The progress window model: what every control shows, whatever view (if any) is on screen.
struct ProgressWindow {
  uint32_t transferredBytes = 0;
  uint32_t totalBytes = 0;
  uint32_t fileClockStart = 0;

  bool exists = false;
  bool shown = false;
  int templateId = 0;
  uint16_t owner = 0;
  std::string title = "File Transfer";
  std::string fields[5];  // controls 101..105
  uint32_t barRepaints = 0;

  std::string& Field(int id) { return fields[id - 101]; }
};

// Coalesced progress reports, an extension a host asks for (--progress-interval=MS after the
// handle): a bytes-done report goes to the host at most every `intervalMs`; the one in between
// waits, replaced by each newer one, and goes out once its time has come or before any other
// message to the host, so the last report of a file always arrives, in order. The first report of
// each file goes at once. An empty status text that would only empty an empty status line again
// is not sent. With `intervalMs` 0 every report goes at once, as designed.
struct ReportCoalescing {
  uint32_t intervalMs = 0;
  bool held = false;  // a bytes-done report is waiting: `heldValue`
  uint32_t heldValue = 0;
  bool sentThisFile = false;
  uint32_t lastSentTick = 0;
  bool statusEmpty = false;  // the last status text the host got was the empty text
};

struct Session {
  // Platform seams (not owned).
  TickClock* clock = &MonotonicClock();
  Waiter* waiter = nullptr;
  HostTransport* host = nullptr;
  ProgressView* view = nullptr;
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
  // "--file-mode=on" after the handle: the ZModem sender adds the file's mode to its header.
  bool zmSendFileMode = false;
  uint16_t cancelRequested = 0;
  // A broken host link is the quit message, taken once as a posted quit is: set again on every
  // pump, it would cut short the waits of the abort sequence that tells the remote side.
  bool linkLossTaken = false;
  // The prescribed protocol pauses; a host may switch them off for fast lines.
  bool pacingOff = false;
  // B+: tell the host which way the remote asked to transfer, before each file-information
  // exchange (the one-buffer image is the same both ways).
  bool bplusMarks = false;

  // The host's answer to the last incoming file's announcement let a file that exists at its path
  // be opened (kFileInfoOpenExisting); otherwise the file is created new.
  bool hostKeepsExisting = false;
  // The ZModem sender drops its forced sync points for a receiver that announces it takes a whole
  // stream; a host asks for it with --zmodem-window=receiver.
  bool zmodemWindowFromReceiver = false;
  ReportCoalescing reports;
  // The words after the handle, for the engines that take options of their own ("--kermit-...").
  std::vector<std::string> engineOptions;

  SerialPort port;
  ProgressWindow window;
};

// Engine entries: run the whole transfer, return 0 for success and nonzero for failure.
using EngineEntry = uint16_t (*)(Session&);
struct EngineTable {
  EngineEntry send[kProtocolCount];
  EngineEntry receive[kProtocolCount];
};

// Runs one whole session in the order of the program's design: queries, port set-up, window,
// engine, then owner enabled again, abort sequence if cancelled, purge, restore, window destroyed,
// completion code posted last.
void RunSession(Session& s, const EngineTable& engines);

}  // namespace tarsel
