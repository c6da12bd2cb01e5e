// Opening a serial device for a session: raw 8N1 (or 7 data bits / parity for Kermit lines) at a
// rate, the previous settings put back when the line is closed.
//
// The device is opened O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC (non-blocking so that a modem line
// without carrier does not hang the open; no controlling tty so a hang-up does not signal us),
// then O_NONBLOCK is cleared again: the server sets and restores its own flags on the shared open
// file, and CLOCAL keeps reads from waiting for carrier. The line is locked as terminal programs
// lock it: a UUCP lock file first (host/uucp_lock.h; a live holder's line is refused before it is
// opened), then flock (exclusive, non-blocking) and TIOCEXCL: a line another program holds is
// refused. The lock file is removed again when the line is closed.
#pragma once
#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/uucp_lock.h"

namespace tarsel::host {

enum class LineParity { kNone, kEven, kOdd };
std::optional<LineParity> ParseParity(std::string_view text);

struct LineSettings {
  uint32_t baud = 115200;
  LineParity parity = LineParity::kNone;
  int dataBits = 8;  // 7 or 8
};

// termios speed constant for a rate, or nothing for a rate termios does not name (the serial
// device's table of rates).
std::optional<speed_t> SpeedFor(uint32_t baud);
// Writes the settings into `tio`, raw: no echo, no line editing, no output processing, no flow control.
[[nodiscard]] bool ApplyLineSettings(const LineSettings& s, termios& tio);

class SerialLine {
 public:
  SerialLine() = default;
  ~SerialLine() { Close(); }
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Returns false with a one-line `error` ("cannot open /dev/ttyUSB9: No such file or directory",
  // "/dev/ttyUSB0 is in use by another program ...").
  [[nodiscard]] bool Open(const std::string& device, const LineSettings& settings, std::string& error);
  // Puts back the settings found at Open and closes the device.
  void Close();
  int Fd() const { return fd_; }

 private:
  [[nodiscard]] bool OpenLocked(const std::string& device, const LineSettings& settings, std::string& error);
  int fd_ = -1;
  bool exclusive_ = false;  // TIOCEXCL is set and must be cleared before the close
  UucpLock lock_;
  termios saved_{};
};

}  // namespace tarsel::host
