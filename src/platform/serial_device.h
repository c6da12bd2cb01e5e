// The serial device seam: what the serial port layer needs from a line, and nothing more.
#pragma once
#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "platform/dcb.h"

namespace tarsel {

// Settings read from a device: the Dcb view, plus the device's whole native image so that a
// restore puts back every field, including those the Dcb cannot express.
struct SavedPortState {
  Dcb dcb;
  termios image{};
  bool hasImage = false;  // false for devices without settings (sockets, pipes, simulated lines)
};

// Principles: all I/O is non-blocking; the caller waits in its Waiter. Reads and writes move
// many bytes per call; the serial port layer keeps its own user-space queues in front.
//
//   GetState / SetState / RestoreState   settings (no-ops that succeed on devices without them)
//   Read / Write                         move bytes now, never block
//   KernelInQueue / KernelOutQueue       bytes held below us (the kernel or the simulated wire)
//   PurgeInput / PurgeOutput / SetBreak  line control
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;

  // Reads the current settings. Returns false if they cannot be read.
  virtual bool GetState(SavedPortState& out) = 0;
  // Applies `dcb` on top of `base` (the image GetState returned). Returns false if refused.
  virtual bool SetState(const Dcb& dcb, const SavedPortState& base) = 0;
  // Puts back exactly what GetState read.
  virtual bool RestoreState(const SavedPortState& saved) = 0;

  // Returns the count read (> 0), 0 when nothing is waiting, or -1 when the line is gone or
  // failed (end of file, hang-up, I/O error). Never blocks.
  virtual long Read(uint8_t* buf, size_t n) = 0;
  // Returns the count taken (0 when the device has no room now) or -1 on failure. Never blocks.
  virtual long Write(const uint8_t* buf, size_t n) = 0;

  virtual size_t KernelInQueue() = 0;
  virtual size_t KernelOutQueue() = 0;
  // False when nothing paces what was written (a pty, a pipe): the output count is always 0, and
  // bytes handed over are as good as sent.
  virtual bool HasTransmitter() const { return true; }
  virtual void PurgeInput() = 0;
  virtual void PurgeOutput() = 0;
  virtual void SetBreak(bool on) = 0;

  // The fd to poll for readiness, or -1 if this device is not fd-based.
  virtual int PollFd() const = 0;
  // True once Read has reported the line gone; waits then stop polling the device.
  virtual bool Gone() const = 0;
};

}  // namespace tarsel
