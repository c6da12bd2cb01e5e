// The serial device seam: what the serial port layer needs from a line, and nothing more.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/dcb.h"

namespace tarsel {

// The rate reported for a line without settings (socket, pipe): such a line is as fast as the
// machine, so the engines that scale waits by the rate are told a fast serial rate.
inline constexpr uint32_t kNominalBaudRate = 115200;

// Principles: all I/O is non-blocking; the caller waits in its Waiter. Reads and writes move
// many bytes per call; the serial port layer keeps its own user-space queues in front.
//
//   SaveState / SetState / RestoreState  settings (no-ops that succeed on devices without them)
//   Read / Write                         move bytes now, never block
//   KernelInQueue / KernelOutQueue       bytes held below us (the kernel or the simulated wire)
//   PurgeInput / PurgeOutput / SetBreak  line control
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;

  // Reads the current settings as a Dcb and keeps the device's whole native image of them (each
  // call replaces the one kept), so that RestoreState puts back every field, those the Dcb cannot
  // express included. Returns false if they cannot be read.
  virtual bool SaveState(Dcb& out) = 0;
  // Applies `dcb` on top of the image SaveState kept. Returns false if refused.
  virtual bool SetState(const Dcb& dcb) = 0;
  // Puts back exactly what SaveState read (nothing, when it kept no image).
  virtual bool RestoreState() = 0;
  // True while a native settings image is kept; never for a device without settings (sockets,
  // pipes, simulated lines).
  virtual bool KeepsSettingsImage() const { return false; }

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
  // Lets other programs open the line again: clears the exclusive mode (TIOCEXCL) its holder set.
  virtual void ReleaseExclusive() {}

  // The fd to poll for readiness, or -1 if this device is not fd-based.
  virtual int PollFd() const = 0;
  // True once Read has reported the line gone; waits then stop polling the device.
  virtual bool Gone() const = 0;
};

}  // namespace tarsel
