#include "shell/serial_port.h"

#include <algorithm>
#include <cstring>

#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "platform/protocols.h"

namespace tarsel {
namespace {

size_t TxPending(const SerialPort& p) { return p.txTail - p.txHead; }
size_t RxPending(const SerialPort& p) { return p.rxTail - p.rxHead; }

// A wait that ends at `deadline` (the designed rule on the 32-bit tick) or once `ms` have passed
// since `start`, whichever is first. The second rule keeps a wait whose deadline was capped at
// 0xFFFFFFFF from hanging once the tick count wraps to 0.
struct WaitClock {
  uint32_t start;
  uint32_t ms;
  uint32_t deadline;
};

WaitClock StartWait(Session& s, uint32_t ms) {
  WaitClock w{s.clock->TickCount(), ms, 0};
  w.deadline = DeadlineAfter(s, ms);
  return w;
}

bool Expired(Session& s, const WaitClock& w) {
  uint32_t now = s.clock->TickCount();
  return now >= w.deadline || now - w.start >= w.ms;
}

uint32_t Remaining(Session& s, const WaitClock& w) {
  uint32_t now = s.clock->TickCount();
  if (now >= w.deadline) return 0;
  uint32_t elapsed = now - w.start;
  uint32_t left = elapsed >= w.ms ? 0 : w.ms - elapsed;
  return std::min(left, w.deadline - now);
}

// Every wait of this layer blocks here: no longer than the host link may hold its queued
// notifications, so that they reach the host in time even while the line is quiet.
void WaitTurn(Session& s, unsigned what, uint32_t ms) {
  s.port.rxBurstOver = true;
  if (s.host) ms = std::min({ms, s.host->MsUntilFlush(), MsUntilHeldProgress(s)});
  s.waiter->Wait(what, ms);
}

// A sleep of known length (a batch sleep, a pause): what the host link holds goes first, rather
// than cutting the sleep short for it.
void SleepTurn(Session& s, unsigned what, uint32_t ms) {
  if (s.host && MsUntilHeldProgress(s) < ms) ReleaseHeldProgress(s);
  if (s.host && s.host->MsUntilFlush() < ms) s.host->Flush(true);
  WaitTurn(s, what, ms);
}

// Moves the tail of the receive queue to the front when it runs out of room behind.
void CompactRx(SerialPort& p) {
  if (p.rxHead == p.rxTail) {
    p.rxHead = p.rxTail = 0;
  } else if (p.rxHead > 0 && p.rxTail == kRxQueueSize) {
    std::memmove(p.rx, p.rx + p.rxHead, RxPending(p));
    p.rxTail -= p.rxHead;
    p.rxHead = 0;
  }
}

// Reads what the device holds into the receive queue: the "status read" of a wait turn. Returns
// the bytes read.
size_t FillRx(Session& s) {
  SerialPort& p = s.port;
  if (!p.device) return 0;
  CompactRx(p);
  size_t room = kRxQueueSize - p.rxTail;
  if (room == 0) return 0;
  long n = p.device->Read(p.rx + p.rxTail, room);
  if (n < 0) NoteLineGone(s);
  // The device held no more than it gave. A tty hands over at most its line discipline's 4 KiB a
  // read: a read that brought that much may have left more behind, and the next one goes first.
  p.rxDrained = n < static_cast<long>(room) && n < static_cast<long>(kTtyReadChunk);
  p.writtenSinceRead = 0;
  p.lastReadTick = s.clock->TickCount();
  if (n <= 0) return 0;
  p.rxTail += static_cast<size_t>(n);
  if (p.rxBurstOver) {
    p.rxBurstGapMs = p.lastReadTick - p.rxBurstTick;
    p.rxBurstTick = p.lastReadTick;
    p.rxBurst = 0;
  }
  p.rxBurstOver = false;
  p.rxBurst += static_cast<size_t>(n);
  return static_cast<size_t>(n);
}

uint32_t LineBytesPerSecond(const SerialPort& p) {
  return p.portBaudRate >= 10 ? p.portBaudRate / 10 : kNominalBaudRate / 10;  // 8N1: ten bits a byte
}

// Reading in batches. A paced line hands over a few bytes per wake-up (a UART's FIFO or a
// driver's piece of a few ms), and waking for each piece costs far more than its bytes. When the
// engine has said more bytes of its packet are coming, and the line is delivering them no faster
// than its rate, the wait first sleeps for the time those bytes need at the port's rate (at most
// kBatchSleepMaxMs; the host link, the display and signals are served meanwhile), then reads them
// in one go. The bytes cannot have arrived any sooner on a line at that rate, so nothing waits
// longer than the line makes it; a line much faster than its nominal rate (a pty) shows up as a
// big burst after such a sleep and is waited for by poll() again.
constexpr uint32_t kBatchSleepMaxMs = 50;
constexpr size_t kSmallFill = 32;  // a burst this small says the bytes arrive as the line paces them

// The last burst brought no more than the line carries at its rate since the burst before it
// began (an eighth more for the pieces a relay or a driver hands over). A gap longer than two
// batch sleeps is a quiet line, not a paced one: the first burst after it counts no more than
// that. A line much faster than its rate fills the device while a sleep lasts, and the burst that
// drains it is bigger than the gap allows.
bool BurstLooksPaced(const SerialPort& p) {
  if (p.rxBurst < kSmallFill) return true;
  const uint64_t gapMs = std::min(p.rxBurstGapMs, 2 * kBatchSleepMaxMs);
  const uint64_t carried = gapMs * LineBytesPerSecond(p) / 1000;
  return p.rxBurst <= carried + carried / 8 + 2 * kSmallFill;
}

uint32_t BatchSleepMs(const SerialPort& p) {
  if (p.rxExpect < 2 || !BurstLooksPaced(p)) return 0;
  uint64_t bytesPerSecond = LineBytesPerSecond(p);
  uint64_t us = static_cast<uint64_t>(p.rxExpect) * 1000000 / bytesPerSecond;
  if (us < 1000) return 0;  // the last few bytes are a poll() away anyway
  uint64_t ms = (us + 999) / 1000;  // long enough for every expected byte to be in
  return static_cast<uint32_t>(std::min<uint64_t>(ms, kBatchSleepMaxMs));
}

// How long a wait for the device's own output queue to shrink should sleep: the time the line
// needs to send what is above `target`, at the port's rate (10 bits a byte), within 1..10 ms.
// The count is not always bytes at that rate (a socket counts its buffers' overhead, and its
// reader, an emulated UART, sets its own pace), and nothing wakes the wait when it shrinks: a
// longer turn was slept in full by every 1 KiB block a slow reader took, 50 ms at a time.
uint32_t DrainSleepMs(const SerialPort& p, size_t above) {
  uint32_t bytesPerSecond = p.portBaudRate ? std::max<uint32_t>(p.portBaudRate / 10, 1) : kNominalBaudRate / 10;
  uint64_t ms = static_cast<uint64_t>(above) * 1000 / bytesPerSecond;
  return static_cast<uint32_t>(std::clamp<uint64_t>(ms, 1, 10));
}

// The transmit queue count: user-space bytes plus what the device still holds.
size_t TxCount(const SerialPort& p) { return TxPending(p) + p.kernelOut; }

// One turn of a wait for the transmit queue to shrink to `target` bytes or below. A wait that ends
// early on a cancel (`cancellable`) must not then sleep: a cancel the turn's pump took would
// otherwise cost the rest of the wait on a line that takes nothing.
void WaitTxTurn(Session& s, const WaitClock& w, size_t target, bool cancellable = false) {
  PumpMessages(s);
  if (cancellable && s.cancelRequested) return;
  SerialPort& p = s.port;
  uint32_t left = Remaining(s, w);
  if (TxPending(p) > 0) {
    WaitTurn(s, kWaitPortWritable, left);
  } else {
    WaitTurn(s, 0, std::min(left, DrainSleepMs(p, p.kernelOut > target ? p.kernelOut - target : 1)));
  }
  CommFlush(s);
}

// CommFlush for the waits that read: the device's output count is read again only when bytes
// went to the device now or it held some at the last look. It cannot grow without a write, and
// reading it on every turn of a wait for input cost one system call per arriving chunk for nothing.
void FlushForWait(Session& s) {
  const SerialPort& p = s.port;
  if (TxPending(p) > 0 || p.kernelOut > 0 || !p.device) CommFlush(s);
}

}  // namespace

uint32_t DeadlineAfter(Session& s, uint32_t ms) {
  uint32_t t = s.clock->TickCount();
  return t > kDeadlineNever - ms ? kDeadlineNever : t + ms;
}

int DeadlinePassed(Session& s, uint32_t deadline) { return s.clock->TickCount() >= deadline ? 1 : 0; }

int NoteLineGone(Session& s) {
  SerialPort& p = s.port;
  if (!p.lineGone) {
    if (!p.txRefused && !(p.device && p.device->Gone())) return 0;
    p.lineGone = true;
    p.stopBeforeGone = s.cancelRequested != 0;
    ReportStatus(s, kLineGoneStatus);
  }
  s.cancelRequested = 1;
  return 1;
}

void RepeatLineGoneStatus(Session& s) {
  if (s.port.lineGone && s.window.Field(kIdStatus) != kLineGoneStatus) ReportStatus(s, kLineGoneStatus);
}

void CommFlush(Session& s) {
  SerialPort& p = s.port;
  if (!p.device) {
    p.txHead = p.txTail = 0;
    return;
  }
  while (TxPending(p) > 0) {
    long w = p.device->Write(p.tx + p.txHead, TxPending(p));
    if (w < 0) {
      // A write the device refused (EPIPE, EIO after a hang-up) is not tried again: what is queued
      // can never leave, so it is dropped, and a hold of 0 sends every later byte to
      // CommPutByteHold, which refuses it.
      p.txRefused = true;
      p.txHold = 0;
      p.txHead = p.txTail = 0;
      p.kernelOut = 0;
      NoteLineGone(s);
      return;
    }
    if (w == 0) break;
    p.txHead += static_cast<size_t>(w);
    p.writtenSinceRead += static_cast<size_t>(w);
  }
  if (p.txHead == p.txTail) p.txHead = p.txTail = 0;
  p.kernelOut = p.device->KernelOutQueue();
}

size_t CommOutputQueued(Session& s) {
  CommFlush(s);
  return TxCount(s.port);
}

// A streaming sender asks after every subpacket whether the receiver has spoken. On an unthrottled
// line that was a failed read per KiB. Once a read has emptied the device, the next one waits for
// the next tick (or for kInputLookBytes more output, for a line whose clock stands still): an
// answer is seen at most a millisecond later, a fraction of one subpacket at any real line rate.
constexpr size_t kInputLookBytes = 8192;

int CommInputPending(Session& s) {
  SerialPort& p = s.port;
  bool looked = p.rxDrained && p.writtenSinceRead < kInputLookBytes && s.clock->TickCount() == p.lastReadTick;
  if (RxPending(p) == 0 && !looked) FillRx(s);
  return RxPending(p) > 0 ? 1 : 0;
}

int CommGetByteWait(Session& s, uint16_t timeoutMs) {
  SerialPort& p = s.port;
  if (RxPending(p) > 0) return TakeQueuedByte(p);
  if (p.lineGone) return NoteLineGone(s), -1;  // nothing more can come
  WaitClock w = StartWait(s, timeoutMs);
  uint32_t slept = 0;  // the batch sleep just taken, if the last turn was one
  // The read that emptied the queue also emptied the device: reading it again at once would only
  // say "nothing yet". The first turn of a wait that can block goes straight to poll(), which
  // returns at once if a byte came meanwhile. With Cancel set there is no wait: the one status read
  // must happen, since a byte that is already waiting is still returned.
  bool skipRead = p.rxDrained && timeoutMs > 0 && !s.cancelRequested;
  for (;;) {
    FlushForWait(s);  // whatever the engine wrote must be on its way before we wait for an answer
    if (!skipRead) FillRx(s);
    skipRead = false;
    if (RxPending(p) > 0) return TakeQueuedByte(p);
    if (s.cancelRequested || Expired(s, w)) return -1;
    PumpMessages(s);
    if (s.cancelRequested) continue;  // one more status read, then -1
    unsigned writable = TxPending(p) ? unsigned{kWaitPortWritable} : 0u;
    uint32_t left = Remaining(s, w);
    if (uint32_t ms = slept ? 0 : BatchSleepMs(p); ms > 0 && ms < left) {
      slept = ms;
      // The whole sleep: something else that wakes it (the host's answer to a progress report,
      // the display) is served and the sleep goes on, without a read of the port that would
      // only find part of the batch.
      WaitClock sleep = StartWait(s, ms);
      for (;;) {
        SleepTurn(s, writable, Remaining(s, sleep));
        if (Expired(s, sleep)) break;
        PumpMessages(s);
        if (s.cancelRequested) break;
        FlushForWait(s);
        writable = TxPending(p) ? unsigned{kWaitPortWritable} : 0u;
      }
      continue;
    }
    slept = 0;
    WaitTurn(s, kWaitPortReadable | writable, left);
  }
}

void CommExpectBytes(Session& s, size_t n) { s.port.rxExpect = n; }

int CommPutByteHold(Session& s, uint16_t b) {
  SerialPort& p = s.port;
  if (p.txRefused) return NoteLineGone(s), 0;
  if (TxCount(p) > p.txHold) {
    CommFlush(s);
    // A line that did not take its queue in 10 s is jammed (the other side stopped reading): the
    // byte is written anyway, and the bytes after it do not wait 10 s each again until the queue
    // has come down. Otherwise one stalled block would hold the session for hours.
    if (TxCount(p) > p.txHold && !p.txJammed) {
      WaitClock w = StartWait(s, kTxWaitMs);
      while (TxCount(p) > p.txHold && !p.lineGone && !Expired(s, w)) WaitTxTurn(s, w, p.txHold);
      p.txJammed = TxCount(p) > p.txHold;
    }
  } else {
    p.txJammed = false;
  }
  if (p.txRefused) return 0;  // found out by the flushes above
  if (p.txTail == kTxQueueSize) {  // no room behind: move the waiting bytes to the front
    std::memmove(p.tx, p.tx + p.txHead, TxPending(p));
    p.txTail -= p.txHead;
    p.txHead = 0;
    if (p.txTail == kTxQueueSize) return 0;  // the queue is full: the write is refused
  }
  p.tx[p.txTail++] = static_cast<uint8_t>(b);
  if (TxPending(p) > p.txHold) CommFlush(s);
  return 1;
}

void CommWaitDrained(Session& s) {
  SerialPort& p = s.port;
  WaitClock w = StartWait(s, kTxWaitMs);
  CommFlush(s);
  while (TxCount(p) > 0 && !s.cancelRequested && !p.lineGone && !Expired(s, w)) WaitTxTurn(s, w, 0, /*cancellable=*/true);
  NoteLineGone(s);
}

void CommPurgeOutput(Session& s) {
  SerialPort& p = s.port;
  p.txHead = p.txTail = 0;
  p.txJammed = false;
  // The device's own queue is discarded only when it says it holds something. A pty always says 0,
  // and flushing it anyway throws away bytes the other side has simply not read yet: the last
  // answer of a finished transfer would be lost.
  if (p.device && p.device->KernelOutQueue() > 0) p.device->PurgeOutput();
  p.kernelOut = 0;
}

void CommPurgeInput(Session& s) {
  SerialPort& p = s.port;
  p.rxHead = p.rxTail = 0;
  p.rxExpect = 0;
  if (p.device) p.device->PurgeInput();
}

void CommSetBreak(Session& s, int on) {
  CommFlush(s);
  if (s.port.device) s.port.device->SetBreak(on != 0);
}

void DelayMs(Session& s, uint16_t ms) {
  WaitClock w = StartWait(s, ms);
  for (;;) {
    FlushForWait(s);
    PumpMessages(s);
    // A pause paces the line; one that is gone has nothing left to pace.
    if (Expired(s, w) || NoteLineGone(s)) return;
    SleepTurn(s, TxPending(s.port) ? unsigned{kWaitPortWritable} : 0u, Remaining(s, w));
  }
}

void PacingPause(Session& s, uint16_t ms) {
  if (s.options.pacingOff) {
    PumpMessages(s);  // the output goes when the queue passes its hold or the next wait begins
    return;
  }
  DelayMs(s, ms);
}

uint16_t PacingTimeout(Session& s, uint16_t ms) { return s.options.pacingOff ? 0 : ms; }

int CommOpenPort(Session& s) {
  SerialPort& p = s.port;
  std::unique_ptr<SerialDevice> standAlone;
  if (s.hostWindow == 1 && s.openStandAlonePort) {
    // Stand-alone: the first serial port, 9600 baud, no parity, 8 data bits, 1 stop bit.
    standAlone = s.openStandAlonePort();
    if (standAlone) {
      Dcb d;
      if (standAlone->SaveState(d)) {
        d.BaudRate = kStandAloneBaud;
        d.Parity = kNoParity;
        d.ByteSize = 8;
        d.StopBits = kOneStopBit;
        d.Id = 0;
        standAlone->SetState(d);
      }
    }
    p.portBaudRate = kStandAloneBaud;
  }
  p.portId = QueryHost(s, HC_PORT);
  // The device id of the stand-alone port is 0, the id the first port always gets; in that mode
  // id 0 names that port and nothing else. One that could not be opened leaves the port not open
  // (as a device, fd 0 is the server's stdin, perhaps the terminal it was started from).
  if (s.hostWindow == 1 && p.portId == 0) p.device = std::move(standAlone);
  else if (s.openPort) p.device = s.openPort(p.portId);
  if (s.waiter) s.waiter->WatchPort(p.device.get());
  if (!p.device) return 0;
  p.txHold = p.device->HasTransmitter() ? kTxHoldLimit : kTxHoldNoTransmitter;

  Dcb now;
  if (!p.device->SaveState(now)) return 0;
  p.savedDcb = now;
  p.portStateSaved = true;
  p.portBaudRate = now.BaudRate;

  Dcb d = now;
  if (!TraitsOf(s.sessionProtocol).keepsHostFraming) {  // an engine that keeps them works with the host's
    d.ByteSize = 8;
    d.Parity = kNoParity;
  }
  d.flags &= kFlowControlMask;  // CTS, DSR and XON/XOFF flow control off; everything else as found
  return p.device->SetState(d) ? 1 : 0;
}

void CommRestorePort(Session& s) {
  SerialPort& p = s.port;
  // Nothing read means nothing to put back: an empty record would hang up the line.
  if (p.device && p.portStateSaved) p.device->RestoreState();
  // A host that is gone (killed, say) cannot clear the exclusive mode it set on the line, and a
  // pty keeps it after the last close: every other program would get EBUSY until the pty went.
  // A host that is still there owns the line again and keeps what it set.
  if (p.device && s.host && s.host->Broken()) p.device->ReleaseExclusive();
}

void SendAbortSequence(Session& s) {
  s.cancelRequested = 0;
  // A line found jammed (a write waited its 10 s for room in vain) is not waited for again: the
  // purge empties our queue, not the far end that stopped reading.
  bool jammed = s.port.txJammed;
  CommPurgeOutput(s);
  for (uint8_t b : kAbortTable) CommPutByte(s, b);
  if (jammed) CommFlush(s);
  else CommWaitDrained(s);
  // With the host gone nobody is left to hand a quiet line to: the remote side's silence is not
  // waited for. (A link that breaks during the wait is a new cancel, which ends it too; so is a
  // second stop that came while the engine told the remote side about the first.)
  // A peer that keeps sending (a window of long packets still draining) does not hold the end of
  // the session for longer than kAbortSilenceLimitMs.
  if (!(s.host && s.host->Broken()) && !s.stopRepeated) {
    const uint32_t until = DeadlineAfter(s, kAbortSilenceLimitMs);
    while (CommGetByte(s, kAbortSilenceMs) != -1 && !DeadlinePassed(s, until)) {
    }
  }
  CommPurgeInput(s);
}

}  // namespace tarsel
