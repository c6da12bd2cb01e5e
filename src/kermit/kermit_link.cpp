// The Kermit packet layer: writing and reading packets, data encoding, Send-Init parameters, status.
#include "kermit/kermit_link.h"

#include <algorithm>
#include <cstring>

#include "shell/progress_window.h"
#include "shell/serial_port.h"

namespace tarsel {
namespace {

uint32_t MsUntil(Session& s, uint32_t deadline) {
  uint32_t now = s.clock->TickCount();
  return deadline > now ? deadline - now : 0;
}

// How long the packet just written still needs to leave the port at its rate (10 bits a byte),
// as a slice of the byte wait: 10..1000 ms.
uint32_t DrainSliceMs(const Session& s, size_t queued) {
  uint64_t bytesPerSecond = s.port.portBaudRate >= 10 ? s.port.portBaudRate / 10 : 11520;
  return static_cast<uint32_t>(std::clamp<uint64_t>(queued * 1000 / bytesPerSecond, 10, kKermitByteWaitMs));
}

// How a fetch treats the packet wait.
enum class Limit {
  kHunt,   // waiting for a mark: the read ends when the wait is over
  kField,  // inside a packet: it ends when the wait is over and a byte fails to come (bytes that
           // keep arriving keep it alive, so a packet that takes longer than the wait to arrive on a
           // slow line is not cut off)
  kNone,   // the end byte: a good packet stays good after the 1000 ms wait
};

// Fetches one byte of a packet. A byte that does not come within 1000 ms counts as 0xFF; -1 means
// the read must end: cancelled, or the packet wait is over. The packet wait starts once our own
// output has left the port: on a slow line the packet we just sent takes longer than the wait
// itself (96 bytes at 75 baud: 12.8 s).
int FetchByte(Session& s, KermitWait& w, Limit limit) {
  const uint32_t byteDeadline = DeadlineAfter(s, kKermitByteWaitMs);
  const bool limited = w.waitMs != kKermitWaitForever && limit != Limit::kNone;
  for (;;) {
    uint32_t slice = MsUntil(s, byteDeadline);
    if (limited && !w.started) {
      if (size_t queued = CommOutputQueued(s); queued == 0) {
        w.started = true;
        w.deadline = DeadlineAfter(s, w.waitMs);
      } else {
        slice = std::min(slice, DrainSliceMs(s, queued));
      }
    }
    const bool running = limited && w.started;
    if (running && limit == Limit::kHunt) slice = std::min(slice, MsUntil(s, w.deadline));
    int c = CommGetByte(s, static_cast<uint16_t>(slice));
    if (c >= 0) return c;
    if (s.cancelRequested) return -1;
    const bool waitOver = running && DeadlinePassed(s, w.deadline);
    if (waitOver && limit == Limit::kHunt) return -1;
    if (DeadlinePassed(s, byteDeadline)) return waitOver ? -1 : 0xFF;
  }
}

enum class Fields { kDone, kRestart, kBad };

// Steps 2..7 of a read, after the mark: LEN, SEQ, TYPE, DATA, CHECK, end byte. `linkCheck` is the
// check of every packet type but "S". On kDone, `good` tells whether the check matched.
Fields ReadFields(Session& s, KermitWait& w, int16_t linkCheck, int16_t& len, int16_t& seq, int& type,
                  bool& good, char* buffer) {
  uint8_t sum = 0;
  uint16_t crc = 0;
  auto add = [&](int t) {
    sum = static_cast<uint8_t>(sum + t);
    crc = KermitCrcStep(crc, static_cast<uint8_t>(t));
  };
  int t = FetchByte(s, w, Limit::kField);
  if (t < 0) return Fields::kBad;
  if (t == kKermitMark) return Fields::kRestart;
  add(t);
  // What follows SEQ and TYPE: 3..95 when the LEN byte is a 7-bit character of at least 0x23.
  const int count = static_cast<signed char>(t) - 32;
  if (count < 3) return Fields::kBad;  // nothing may land outside the buffer
  CommExpectBytes(s, static_cast<size_t>(count) + 1);  // the rest and the end byte: read in batches

  t = FetchByte(s, w, Limit::kField);
  if (t < 0) return Fields::kBad;
  if (t == kKermitMark) return Fields::kRestart;
  add(t);
  seq = static_cast<int16_t>(t - 32);

  t = FetchByte(s, w, Limit::kField);
  if (t < 0) return Fields::kBad;
  if (t == kKermitMark) return Fields::kRestart;
  add(t);
  type = t;

  // A Send-Init always carries the type-1 check; its type tells the reader before the data.
  const int checkLength = KermitCheckLength(type == 'S' ? 1 : linkCheck);
  const int n = count - 2 - checkLength;
  if (n < 0) return Fields::kBad;
  len = static_cast<int16_t>(n);  // at most 92

  for (int i = 0; i < n; ++i) {
    t = FetchByte(s, w, Limit::kField);
    if (t < 0) return Fields::kBad;
    if (t == kKermitMark) return Fields::kRestart;
    add(t);
    buffer[i] = static_cast<char>(t);
  }
  buffer[n] = '\0';

  // CHECK: a 0x01 here is a check character like any other.
  uint8_t expected[3];
  if (checkLength == 3) {
    expected[0] = static_cast<uint8_t>(tochar((crc >> 12) & 0x0F));
    expected[1] = static_cast<uint8_t>(tochar((crc >> 6) & 0x3F));
    expected[2] = static_cast<uint8_t>(tochar(crc & 0x3F));
  } else {
    expected[0] = static_cast<uint8_t>(tochar(KermitFoldCheck(sum)));
  }
  good = true;
  for (int i = 0; i < checkLength; ++i) {
    t = FetchByte(s, w, Limit::kField);
    if (t < 0) return Fields::kBad;
    good = good && t == expected[i];
  }

  // The end byte may be anything, or missing: a good packet stays good after the 1000 ms wait.
  t = FetchByte(s, w, Limit::kNone);
  if (t < 0) return Fields::kBad;
  if (t == kKermitMark) return Fields::kRestart;
  return Fields::kDone;
}

}  // namespace

void KermitResetLink(Session& s, KermitState& k) {
  k.eolChar = 13;
  k.ctlPrefix = '#';
  k.padCount = 0;
  k.padChar = 0;
  k.checkType = 1;
  k.peerCheckType = '1';
  k.initAnswerLength = kKermitBasicParamCount;
  k.kermitFile = nullptr;
  k.lineIs7Bit = s.port.portStateSaved && s.port.savedPortState.dcb.ByteSize < 8;
}

void KermitSendPacket(Session& s, KermitState& k, char type, int16_t seq, int16_t len, const char* data,
                      int16_t checkType) {
  if (checkType != 1 && checkType != 3) checkType = type == 'S' ? 1 : k.checkType;
  const int checkLength = KermitCheckLength(checkType);
  for (int i = 0; i < k.padCount; ++i) CommPutByte(s, static_cast<uint8_t>(k.padChar));
  len = std::clamp<int16_t>(len, 0, static_cast<int16_t>(kKermitMaxData + 1 - checkLength));
  if (!data) len = 0;
  uint8_t packet[100];
  static_assert(sizeof packet >= kKermitMaxData + 7);
  size_t n = 0;
  packet[n++] = kKermitMark;
  uint8_t sum = 0;
  uint16_t crc = 0;
  auto put = [&](int b) {
    packet[n++] = static_cast<uint8_t>(b);
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(b));
    crc = KermitCrcStep(crc, static_cast<uint8_t>(b));
  };
  put(tochar(len + 2 + checkLength));
  put(tochar(seq));
  put(type);
  for (int i = 0; i < len; ++i) put(static_cast<uint8_t>(data[i]));
  if (checkLength == 3) {
    packet[n++] = static_cast<uint8_t>(tochar((crc >> 12) & 0x0F));
    packet[n++] = static_cast<uint8_t>(tochar((crc >> 6) & 0x3F));
    packet[n++] = static_cast<uint8_t>(tochar(crc & 0x3F));
  } else {
    packet[n++] = static_cast<uint8_t>(tochar(KermitFoldCheck(sum)));
  }
  packet[n++] = static_cast<uint8_t>(k.eolChar);
  for (size_t i = 0; i < n; ++i) CommPutByte(s, packet[i]);
}

KermitWait KermitStartWait(uint32_t waitMs) {
  KermitWait w;
  w.waitMs = waitMs;
  return w;
}

int KermitReadPacket(Session& s, KermitState& k, int16_t& len, int16_t& seq, char* buffer, uint32_t waitMs) {
  KermitWait w = KermitStartWait(waitMs);
  return KermitReadPacketWithin(s, k, w, len, seq, buffer);
}

int KermitReadPacketWithin(Session& s, KermitState& k, KermitWait& w, int16_t& len, int16_t& seq, char* buffer) {
  // Hunt: 0x81 counts as the mark too (a line that sets bit 7 as parity).
  for (;;) {
    if (s.cancelRequested) return 0;
    int c = FetchByte(s, w, Limit::kHunt);
    if (c < 0) return 0;
    if ((c & 0x7F) == kKermitMark) break;
  }
  for (;;) {
    if (s.cancelRequested) return 0;
    int16_t l = 0, q = 0;
    int type = 0;
    bool good = false;
    switch (ReadFields(s, w, k.checkType, l, q, type, good, buffer)) {
      case Fields::kRestart: continue;
      case Fields::kBad: return 0;
      case Fields::kDone: break;
    }
    if (!good) return 0;
    len = l;
    seq = q;
    return type;
  }
}

int16_t KermitFillData(Session& s, KermitState& k, char* buffer) {
  int16_t count = 0;
  const int prefix = static_cast<uint8_t>(k.ctlPrefix);
  for (;;) {
    int c = getc(k.kermitFile);
    if (c == EOF) {
      if (ferror(k.kermitFile)) return kKermitReadError;
      return count ? count : kKermitEndOfFile;
    }
    if (c > 0x7F && k.lineIs7Bit) return kKermitNeeds8Bit;
    int low = c & 0x7F;
    if (low < 0x20 || low == 0x7F || low == prefix) {
      buffer[count++] = k.ctlPrefix;
      if (low != prefix) c ^= 0x40;
    }
    buffer[count++] = static_cast<char>(c);
    if (count >= k.peerMaxLen - 7 - KermitCheckLength(k.checkType)) {
      ReportProgress(s, s.window.transferredBytes + static_cast<uint32_t>(k.peerMaxLen),
                     static_cast<uint16_t>(k.peerMaxLen));
      return count;
    }
  }
}

int KermitEmptyData(Session& s, KermitState& k, const char* buffer, int16_t len) {
  ReportProgress(s, s.window.transferredBytes + static_cast<uint32_t>(std::max<int16_t>(len, 0)),
                 static_cast<uint16_t>(std::max<int16_t>(len, 0)));
  for (int i = 0; i < len; ++i) {
    int t = static_cast<uint8_t>(buffer[i]);
    if (t == '#') {
      t = static_cast<uint8_t>(buffer[++i]);  // at the end of the field this is the NUL: 0x40
      if ((t & 0x7F) != '#') t ^= 0x40;
    }
    if (putc(t, k.kermitFile) == EOF) return -1;
  }
  return 0;
}

void KermitPutParams(char* buffer, char chkt) {
  const char params[kKermitParamCount] = {'~', '*', ' ', 0x40, '-', '#', 'N', chkt};
  std::memcpy(buffer, params, sizeof params);
}

void KermitTakeParams(KermitState& k, const char* buffer, int16_t count) {
  // The protocol's defaults stand for every field the peer did not send.
  k.peerMaxLen = count >= 1 ? static_cast<int16_t>(std::clamp(unchar(buffer[0]), 0, 95)) : 80;
  // count >= 2: the peer's TIME, not used.
  k.padCount = count >= 3 ? static_cast<int16_t>(unchar(buffer[2])) : 0;
  k.padChar = count >= 4 ? ctl(buffer[3]) : 0;
  k.eolChar = count >= 5 ? static_cast<char>(unchar(buffer[4])) : 13;
  k.ctlPrefix = count >= 6 ? buffer[5] : '#';
  // count >= 7: the peer's QBIN, not used (ours is "N": no 8th-bit prefixing either way).
  k.peerCheckType = count >= 8 ? buffer[7] : '1';
}

void KermitSendCancel(Session& s, KermitState& k) {
  static constexpr char kReason[] = "Cancelled";
  // The cancel waits until this is done: reads and the drain end at once while it is pending. A
  // second cancel meanwhile ends the wait for the peer's packet.
  const uint16_t cancel = s.cancelRequested;
  s.cancelRequested = 0;
  // The error packet goes out at our turn, as the answer to the peer's next packet: peers empty
  // their input after each packet they read, so one sent while the peer is still sending or
  // reading its answer would be thrown away with the rest.
  // It carries the number the peer expects next: after an acknowledgement of packet n that is
  // n + 1 (a peer takes an error packet with another number for a repeat); after a NAK or a
  // sender's packet, its own number.
  int16_t len = 0, seq = k.packetSeq;
  int type = KermitReadPacket(s, k, len, seq, k.replyPacket, kKermitCancelWaitMs);
  if (type == 0) seq = k.packetSeq;
  if (type == 'Y') seq = KermitNextSeq(seq);
  KermitSendPacket(s, k, 'E', seq, sizeof kReason - 1, kReason);
  // The session purges the output before its abort sequence: the packet must be out first.
  CommWaitDrained(s);
  s.cancelRequested = cancel;
}

void KermitShowStatus(Session& s, KermitState& k, const char* format, const char* text) {
  std::snprintf(k.statusText, sizeof k.statusText, format, text);
  ReportStatus(s, k.statusText);
}

void KermitReportError(Session& s, KermitState& k, const char* format, const char* name) {
  KermitShowStatus(s, k, format, name);
}

void KermitShowAbort(Session& s, KermitState& k, const char* text) {
  KermitShowStatus(s, k, "Aborting:\n%s\n", text);
}

}  // namespace tarsel
