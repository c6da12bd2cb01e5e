// The serial port layer's record: the device, its user-space queues and what the layer tracks
// about the line. serial_port.h has the operations on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/dcb.h"
#include "platform/serial_device.h"

namespace tarsel {

// User-space queues in front of the device, so that a byte costs no system call.
inline constexpr size_t kRxQueueSize = 16 * 1024;
inline constexpr size_t kTxQueueSize = 16 * 1024;
inline constexpr size_t kTxHoldLimit = 512;  // CommPutByte holds the writer above this
// ... on a device without a transmitter (a pty): the queue is only handed over in bigger pieces,
// since nothing is in flight that a hold could wait for. An empty pty takes about 13.5 KiB at once:
// 12 KiB pieces are a third of the writes of 4 KiB ones on a fast stream.
inline constexpr size_t kTxHoldNoTransmitter = 12288;

// State of the serial port layer.
struct SerialPort {
  uint16_t portId = 0;
  Dcb savedDcb;                 // the settings CommOpenPort found (the device keeps their whole image)
  bool portStateSaved = false;  // false: CommOpenPort read nothing, so the restore applies nothing
  uint32_t portBaudRate = 0;    // the real rate; kNominalBaudRate for a line without settings
  std::unique_ptr<SerialDevice> device;

  uint8_t rx[kRxQueueSize];
  // Bytes rx[rxHead..rxTail) are waiting. Only this layer touches these: an engine reads them with
  // CommGetByte, or CommQueued and CommConsume (serial_port.h).
  size_t rxHead = 0, rxTail = 0;
  uint8_t tx[kTxQueueSize];
  size_t txHead = 0, txTail = 0;  // bytes tx[txHead..txTail) not yet handed to the device
  size_t kernelOut = 0;           // device's output count as last read (refreshed on every flush)
  size_t txHold = kTxHoldLimit;   // CommPutByte holds the writer above this (see CommOpenPort)
  bool txJammed = false;          // a hold already waited its 10 s in vain; later bytes do not wait again
  bool txRefused = false;         // the device failed a write (the line is gone): every byte is refused
  // The device reported the line gone (end of file, hang-up, I/O error) or refused a write. Nothing
  // can cross it any more: from then on it stops the session as a quit does (see NoteLineGone).
  bool lineGone = false;
  bool stopBeforeGone = false;  // cancelRequested was already set when the line was found gone
  bool fileLostWithLine = false;  // a file failed once the line was gone

  // Reading in batches (see CommExpectBytes): bytes the engine still expects of its packet, what
  // the last drain burst brought (all reads with no wait between them: a pty hands a fast stream
  // over as 4,095 + 4,095 + 2 bytes, and the 2 alone would look like a paced line), and when
  // it began: whether the bursts come no faster than the port's rate says if a wait may sleep.
  size_t rxExpect = 0;
  size_t rxBurst = 0;
  bool rxBurstOver = false;  // a wait came since the burst's last read: the next read starts a new one
  uint32_t rxBurstTick = 0;  // when the last burst began, and how long after the one before it
  uint32_t rxBurstGapMs = 0;
  bool rxDrained = false;  // the last read took all the device held
  // CommInputPending reads the device again only once a tick has passed since the last read, or
  // the bytes handed to it since then make a window's worth (a line whose clock stands still).
  size_t writtenSinceRead = 0;
  uint32_t lastReadTick = 0;
};

}  // namespace tarsel
