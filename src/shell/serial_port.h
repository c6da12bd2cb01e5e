// The serial port layer: every engine reaches the line only through these operations.
//
// Principles of operation: the device is non-blocking; a user-space queue in front of it in each
// direction makes CommGetByte and CommPutByte cost no system call per byte. Every wait is a loop
// that reads the queue status, pumps messages and then blocks in the session's Waiter (poll() on
// the port, the host link, the display and the signal pipe) until something can have changed or
// the deadline: the behaviour of a polling loop at no CPU cost.
//
//   operation          result                          ends early on cancelRequested
//   CommGetByte(ms)    0..255, or -1 on timeout        yes (a waiting byte is still returned)
//   CommPutByte(b)     1 written, 0 refused            no
//   CommWaitDrained    -                               yes
//   DelayMs(ms)        -                               no
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>

#include "shell/session.h"

namespace tarsel {

inline constexpr size_t kTtyReadChunk = 4095;  // the most one read of a tty returns
inline constexpr uint32_t kTxWaitMs = 10000;           // longest wait for room / for draining
inline constexpr uint32_t kAbortSilenceMs = 2000;      // silence that ends the abort sequence
inline constexpr uint32_t kAbortSilenceLimitMs = 7000; // the most the abort sequence waits for it
inline constexpr uint32_t kStandAloneBaud = 9600;
inline constexpr uint32_t kDeadlineNever = 0xFFFFFFFFu;
// The status a session gets once its line is gone (a USB adapter unplugged, the other end of a pty
// closed): the reason of the file in flight and of the session's failure.
inline constexpr char kLineGoneStatus[] = "the line went away";
inline constexpr uint8_t kAbortTable[21] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08,
                                            0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00};

uint32_t DeadlineAfter(Session& s, uint32_t ms);
int DeadlinePassed(Session& s, uint32_t deadline);

int CommInputPending(Session& s);
// CommGetByte and CommPutByte are inline, below; these are their waiting halves.
int CommGetByteWait(Session& s, uint16_t timeoutMs);
int CommPutByteHold(Session& s, uint16_t b);
void CommWaitDrained(Session& s);
void CommPurgeOutput(Session& s);
void CommPurgeInput(Session& s);
void CommSetBreak(Session& s, int on);
void DelayMs(Session& s, uint16_t ms);

// A line that is gone stops the session as a quit does: the first time, it says so to the host
// (kLineGoneStatus); every time, it sets cancelRequested, so that the engines take their way out and
// every wait of this layer ends at once, also those that run after a cancel was cleared (the abort
// sequence's). The layer calls it itself when the device fails; 1 while the line is gone.
int NoteLineGone(Session& s);
// Once the line is gone: tells the host again why, unless that is already the last status shown.
// A file that fails and the end of the session call it, so that the reason they are given is the
// line's and not what an engine made of it ("Cancelled", a timeout).
void RepeatLineGoneStatus(Session& s);

// Session-only operations.
int CommOpenPort(Session& s);
void CommRestorePort(Session& s);
void SendAbortSequence(Session& s);

// The one place where the prescribed protocol pauses happen: the 100 ms pause after a block or
// subpacket. With pacing off it returns at once.
void PacingPause(Session& s, uint16_t ms);
// A read whose only purpose is pacing (the short cancel check after a streamed block): the timeout
// to use, 0 with pacing off.
uint16_t PacingTimeout(Session& s, uint16_t ms);

// The engine expects `n` more bytes of the packet it is reading (0: nothing known). A wait for
// them may then sleep until they can have arrived at the port's rate and read them in one go,
// instead of waking for every byte or two. A hint only: bytes that do not come cost nothing more
// than the wait they were read with; every byte CommGetByte returns counts against it.
void CommExpectBytes(Session& s, size_t n);

// Hands queued output to the device without waiting. Engines need not call it: every wait does.
void CommFlush(Session& s);
// Hands queued output over as CommFlush does, then the bytes not yet on the line: the user-space
// queue plus what the device still holds (a pty holds nothing it reports).
size_t CommOutputQueued(Session& s);

// A byte already in the queue, and a byte the queue takes without a hold, cost no call: the
// engines read and write every byte of a transfer through these.
// The next queued byte (the queue must not be empty); it counts against the engine's hint.
inline int TakeQueuedByte(SerialPort& p) {
  if (p.rxExpect > 0) --p.rxExpect;
  return p.rx[p.rxHead++];
}

inline int CommGetByte(Session& s, uint16_t timeoutMs) {
  return s.port.rxHead == s.port.rxTail ? CommGetByteWait(s, timeoutMs) : TakeQueuedByte(s.port);
}

// What the receive queue holds, oldest first, for a reader that decides many bytes in one loop.
// The queue never wraps: a read moves what is left to the front before it fills in behind it, so
// the span is everything queued, in one piece. It stays valid until the next call that reads the
// line or takes bytes (CommGetByte, CommConsume, a wait).
inline std::span<const uint8_t> CommQueued(const SerialPort& p) { return {p.rx + p.rxHead, p.rxTail - p.rxHead}; }
inline std::span<const uint8_t> CommQueued(const Session& s) { return CommQueued(s.port); }

// Takes the first `n` bytes of CommQueued (no more than it holds): they count against the
// engine's hint as the bytes CommGetByte returns do.
inline void CommConsume(SerialPort& p, size_t n) {
  p.rxExpect -= std::min(p.rxExpect, n);
  p.rxHead += n;
}
inline void CommConsume(Session& s, size_t n) { CommConsume(s.port, n); }

// The bytes the engine's last CommExpectBytes still expects (0: the hint has run out).
inline size_t CommExpectedBytes(const Session& s) { return s.port.rxExpect; }

inline int CommPutByte(Session& s, uint16_t b) {
  SerialPort& p = s.port;
  if (p.txTail - p.txHead + p.kernelOut >= p.txHold || p.txTail == kTxQueueSize) return CommPutByteHold(s, b);
  p.txJammed = false;
  p.tx[p.txTail++] = static_cast<uint8_t>(b);
  return 1;
}

}  // namespace tarsel
