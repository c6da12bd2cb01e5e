// tarsel-xfer with one scripted engine (protocol 0, both directions) in place of the protocol
// engines: the real program entry, session, host link, serial port layer and view, and a transfer
// whose steps the test drives over the line, one command byte at a time.
//
// The engine starts the file clock, reports a size of 10000 bytes and 1000 bytes done, waits 1.1 s
// (so the elapsed time shows), reports 3700 bytes in blocks of 128 and the status "Waiting for the
// host", then reads command bytes:
//   'o'  12000 bytes done, block 1024 (past the total), status "Past the total"
//   'b'  a beep, status "Beeped"
//   'w'  the widest values: a total of 4294967295 bytes, 1234567 bytes done in blocks of 65535
//        after 1.1 s of a new clock, status "Widest values"
//   'c'  10000 bytes done, return 0
//   'q'  return 1 (with the cancel it saw, if any, still set for the session's end)
// A cancel (Cancel button, Escape, closing the window, a quit) is reported as the status
// "Cancel seen" each time it comes; the engine clears the flag and goes on waiting, so the test can
// see that the window stays.
#include "server/program_entry.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"

namespace {

using namespace tarsel;

uint16_t ScriptedTransfer(Session& s) {
  StartFileClock(s);
  ReportFileSize(s, 10000);
  ReportProgress(s, 1000, 128);
  DelayMs(s, 1100);
  ReportProgress(s, 3700, 128);
  ReportStatus(s, "Waiting for the host");
  bool cancelled = false;
  for (;;) {
    int b = CommGetByte(s, 10000);
    if (s.cancelRequested) {
      cancelled = true;
      s.cancelRequested = 0;
      ReportStatus(s, "Cancel seen");
    }
    if (b == 'o') {
      ReportProgress(s, 12000, 1024);
      ReportStatus(s, "Past the total");
    } else if (b == 'w') {
      ReportFileSize(s, 4294967295u);
      ReportProgress(s, 1, 128);  // starts the clock again
      DelayMs(s, 1100);
      ReportProgress(s, 1234567, 65535);
      ReportStatus(s, "Widest values");
    } else if (b == 'b') {
      Beep(s, 0);
      ReportStatus(s, "Beeped");
    } else if (b == 'c') {
      ReportProgress(s, 10000, 128);
      return 0;
    } else if (b == 'q') {
      s.cancelRequested = cancelled;
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  EngineTable table{};
  table.send[kXModem] = ScriptedTransfer;
  table.receive[kXModem] = ScriptedTransfer;
  return ServerMain(argc, argv, table, TARSEL_VIEW_MODULE);
}
