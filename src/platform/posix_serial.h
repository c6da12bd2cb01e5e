// The serial device over an inherited POSIX file descriptor: a tty gets termios, anything else
// (socket, pipe) has no settings and reports a nominal rate.
#pragma once
#include <memory>

#include "platform/serial_device.h"

namespace tarsel {

// Wraps `fd` (not owned unless `owned`). The fd's file status flags are the host's: the device sets
// O_NONBLOCK for its own use and puts the flags back when it is destroyed.
std::unique_ptr<SerialDevice> OpenPosixSerial(int fd, bool owned = false);

// Opens a device by path for the stand-alone mode (read/write, no controlling tty). Null on error.
std::unique_ptr<SerialDevice> OpenSerialPath(const char* path);

}  // namespace tarsel
