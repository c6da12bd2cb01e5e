// The Kermit packet layer: writing and reading packets, data encoding, Send-Init parameters, status.
#include "kermit/kermit_link.h"

#include <algorithm>
#include <cstdlib>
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
// A byte that came: its 8th bit noted, and dropped when the peer's 8th bits are parity.
int Came(KermitWait& w, int c) {
  if (c < 0x80) return c;
  w.sawHigh = true;
  return w.strip ? c & 0x7F : c;
}

int FetchByte(Session& s, KermitWait& w, Limit limit) {
  // A byte already queued costs nothing more (most bytes of a packet on a fast line).
  if (!CommQueued(s).empty()) return Came(w, TakeQueuedByte(s.port));
  const uint32_t byteDeadline = DeadlineAfter(s, kKermitByteWaitMs);
  const bool limited = w.waitMs != kKermitWaitForever && limit != Limit::kNone;
  for (;;) {
    uint32_t slice = MsUntil(s, byteDeadline);
    if (limited && !w.started) {
      // The wait starts when the output has drained, or (a line that takes nothing: the peer
      // stopped reading) when it has not moved for a whole wait.
      const size_t queued = CommOutputQueued(s);
      const uint32_t now = s.clock->TickCount();
      if (queued < w.queued || !w.watching) {
        w.queued = queued;
        w.movedAt = now;
        w.watching = true;
      }
      if (queued == 0 || now - w.movedAt >= w.waitMs) {
        w.started = true;
        w.deadline = DeadlineAfter(s, queued == 0 ? w.waitMs : 0);
      } else {
        slice = std::min(slice, DrainSliceMs(s, queued));
      }
    }
    const bool running = limited && w.started;
    if (running && limit == Limit::kHunt) slice = std::min(slice, MsUntil(s, w.deadline));
    int c = CommGetByte(s, static_cast<uint16_t>(slice));
    if (c >= 0) return Came(w, c);
    if (s.cancelRequested) return -1;
    const bool waitOver = running && DeadlinePassed(s, w.deadline);
    if (waitOver && limit == Limit::kHunt) return -1;
    if (DeadlinePassed(s, byteDeadline)) return waitOver ? -1 : 0xFF;
  }
}

// The type-3 CRC a byte at a time (KermitCrcStep for every byte value).
struct CrcTable {
  uint16_t v[256];
  constexpr CrcTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = KermitCrcStep(0, static_cast<uint8_t>(i));
  }
};
constexpr CrcTable kCrc;

// The running checks of one packet: the sum (types 1 and 2) and the CRC (type 3).
struct Check {
  uint32_t sum = 0;
  uint16_t crc = 0;
  void Add(int b) {
    sum += static_cast<uint8_t>(b);
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrc.v[(crc ^ static_cast<uint8_t>(b)) & 0xFF]);
  }
  // The check characters of `type` into out; returns their count.
  int Characters(int16_t type, uint8_t* out) const {
    switch (type) {
      case 3:
        out[0] = static_cast<uint8_t>(tochar((crc >> 12) & 0x0F));
        out[1] = static_cast<uint8_t>(tochar((crc >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(tochar(crc & 0x3F));
        return 3;
      case 2:
        out[0] = static_cast<uint8_t>(tochar((sum >> 6) & 0x3F));
        out[1] = static_cast<uint8_t>(tochar(sum & 0x3F));
        return 2;
      default: out[0] = static_cast<uint8_t>(tochar(KermitFoldCheck(static_cast<uint8_t>(sum)))); return 1;
    }
  }
};

// The batch hint for a long packet: what is still to come, and in a window the packets the sender
// streams after it without waiting (as many as the window holds beside this one), but no more than
// 40 ms of the port's rate (at least a basic packet's worth), renewed as the packet is read. The
// wait that takes the hint sleeps for the time the bytes need at that rate when the line delivers
// them no faster; a line much faster than its nominal rate (a pty) is read as it comes.
size_t LongPacketHint(const Session& s, size_t rest, size_t ahead = 0) {
  const size_t bytesPerSecond = s.port.portBaudRate >= 10 ? s.port.portBaudRate / 10 : 11520;
  return std::min(rest + ahead, std::max<size_t>(bytesPerSecond * 40 / 1000, kKermitBufferSize));
}

enum class Fields { kDone, kRestart, kBad };

// Steps 2..7 of a read, after the mark: LEN, SEQ, TYPE, (LENX1, LENX2, HCHECK,) DATA, CHECK, end
// byte. `linkCheck` is the check of every packet type but "S". On kDone, `good` tells whether the
// check matched.
Fields ReadFields(Session& s, KermitWait& w, const KermitState& k, int16_t& len, int16_t& seq, int& type, bool& good,
                  char* buffer, size_t capacity) {
  Check check;
  int t = FetchByte(s, w, Limit::kField);
  if (t < 0) return Fields::kBad;
  if (t == kKermitMark) return Fields::kRestart;
  check.Add(t);
  // What follows LEN: 3..95 when the LEN byte is a 7-bit character of at least 0x23; 0 (a space)
  // for a long packet.
  const int count = static_cast<signed char>(t) - 32;
  const bool isLong = count == 0 && k.longPackets;
  if (!isLong && count < 3) return Fields::kBad;  // nothing may land outside the buffer
  if (!isLong) CommExpectBytes(s, static_cast<size_t>(count) + 1);  // the rest and the end byte: read in batches

  t = FetchByte(s, w, Limit::kField);
  if (t < 0) return Fields::kBad;
  if (t == kKermitMark) return Fields::kRestart;
  check.Add(t);
  seq = static_cast<int16_t>(t - 32);

  t = FetchByte(s, w, Limit::kField);
  if (t < 0) return Fields::kBad;
  if (t == kKermitMark) return Fields::kRestart;
  check.Add(t);
  type = t;

  // A Send-Init always carries the type-1 check; its type tells the reader before the data.
  const int16_t checkType = type == 'S' ? 1 : k.checkType;
  const int checkLength = KermitCheckLength(checkType);
  int n;
  if (isLong) {
    int x[3];
    for (int i = 0; i < 3; ++i) {
      x[i] = FetchByte(s, w, Limit::kField);
      if (x[i] < 0) return Fields::kBad;
      if (x[i] == kKermitMark) return Fields::kRestart;
      if (i == 2 && x[i] != tochar(KermitFoldCheck(static_cast<uint8_t>(check.sum)))) return Fields::kBad;
      check.Add(x[i]);
    }
    // A damaged header says nothing about the length: the packet is bad before its length is used.
    const int extended = unchar(static_cast<char>(x[0])) * 95 + unchar(static_cast<char>(x[1]));
    n = extended - checkLength;
    if (unchar(static_cast<char>(x[0])) < 0 || unchar(static_cast<char>(x[1])) < 0 || n < 0 ||
        static_cast<size_t>(n) + 1 > capacity)
      return Fields::kBad;
    const size_t packet = static_cast<size_t>(extended) + 1;
    CommExpectBytes(s, LongPacketHint(s, packet, packet * static_cast<size_t>(std::max<int16_t>(k.windowSize - 1, 0))));
  } else {
    n = count - 2 - checkLength;
    if (n < 0 || static_cast<size_t>(n) + 1 > capacity) return Fields::kBad;
  }
  len = static_cast<int16_t>(n);

  for (int i = 0; i < n; ++i) {
    // A long packet's hint is renewed as it runs out, a slice at a time.
    if (isLong && CommExpectedBytes(s) == 0)
      CommExpectBytes(s, LongPacketHint(s, static_cast<size_t>(n - i + checkLength) + 1));
    t = FetchByte(s, w, Limit::kField);
    if (t < 0) return Fields::kBad;
    if (t == kKermitMark) return Fields::kRestart;
    check.Add(t);
    buffer[i] = static_cast<char>(t);
  }
  buffer[n] = '\0';

  // CHECK: a 0x01 here is a check character like any other.
  uint8_t expected[3];
  check.Characters(checkType, expected);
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
  k.lineIs7Bit = s.port.portStateSaved && s.port.savedDcb.ByteSize < 8;
  k.lineHasParity = s.port.portStateSaved && s.port.savedDcb.Parity != kNoParity;
  k.options = s.options.kermit;
  k.peerCapas = 0;
  k.peerIsUnix = false;
  k.peerWindow = 1;
  k.peerMaxLong = 0;
  k.longPackets = k.attributes = false;
  k.windowSize = 1;
  k.sendLimit = 0;
  k.stopBatch = k.peerAborted = k.prefixFallback = k.dataAcked = false;
  k.replyMs = 0;
  k.silentBreaks = 0;
  k.stripParity = k.lineIs7Bit || k.lineHasParity;
  k.qbin = 0;
  k.peerQbin = k.answerQbin = 'N';
  k.failReason[0] = '\0';
  k.lastHeard = s.clock->TickCount();
}

void KermitSendPacket(Session& s, KermitState& k, char type, int16_t seq, int16_t len, const char* data,
                      int16_t checkType) {
  if (checkType < 1 || checkType > 3) checkType = type == 'S' ? 1 : k.checkType;
  const int checkLength = KermitCheckLength(checkType);
  for (int i = 0; i < k.padCount; ++i) CommPutByte(s, static_cast<uint8_t>(k.padChar));
  if (!data) len = 0;
  const bool isLong = k.longPackets && len + 2 + checkLength > 94;
  len = std::clamp<int16_t>(len, 0, static_cast<int16_t>((isLong ? kKermitMaxLong : kKermitMaxData + 1) - checkLength));
  Check check;
  auto put = [&](int b) {
    check.Add(b);
    CommPutByte(s, static_cast<uint8_t>(b));
  };
  CommPutByte(s, kKermitMark);
  if (isLong) {
    const int extended = len + checkLength;
    put(tochar(0));
    put(tochar(seq));
    put(type);
    put(tochar(extended / 95));
    put(tochar(extended % 95));
    put(tochar(KermitFoldCheck(static_cast<uint8_t>(check.sum))));
  } else {
    put(tochar(len + 2 + checkLength));
    put(tochar(seq));
    put(type);
  }
  for (int i = 0; i < len; ++i) put(static_cast<uint8_t>(data[i]));
  uint8_t c[3];
  for (int i = 0, n = check.Characters(checkType, c); i < n; ++i) CommPutByte(s, c[i]);
  CommPutByte(s, static_cast<uint8_t>(k.eolChar));
}

KermitWait KermitStartWait(uint32_t waitMs) {
  KermitWait w;
  w.waitMs = waitMs;
  return w;
}

int KermitReadPacket(Session& s, KermitState& k, int16_t& len, int16_t& seq, char* buffer, uint32_t waitMs,
                     size_t capacity) {
  KermitWait w = KermitStartWait(waitMs);
  return KermitReadPacketWithin(s, k, w, len, seq, buffer, capacity);
}

int KermitReadPacketWithin(Session& s, KermitState& k, KermitWait& w, int16_t& len, int16_t& seq, char* buffer,
                           size_t capacity) {
  k.readTimedOut = false;
  w.strip = k.stripParity;
  w.sawHigh = false;
  struct Seen {
    KermitState& k;
    KermitWait& w;
    ~Seen() { k.sawHighBit = w.sawHigh; }
  } seen{k, w};
  auto over = [&] {
    k.readTimedOut = !s.cancelRequested && w.waitMs != kKermitWaitForever && w.started && DeadlinePassed(s, w.deadline);
    return 0;
  };
  // Hunt: 0x81 counts as the mark too (a line that sets bit 7 as parity).
  for (;;) {
    if (s.cancelRequested) return 0;
    int c = FetchByte(s, w, Limit::kHunt);
    if (c < 0) return over();
    if ((c & 0x7F) == kKermitMark) break;
  }
  for (;;) {
    if (s.cancelRequested) return 0;
    int16_t l = 0, q = 0;
    int type = 0;
    bool good = false;
    switch (ReadFields(s, w, k, l, q, type, good, buffer, capacity)) {
      case Fields::kRestart: continue;
      case Fields::kBad: return over();
      case Fields::kDone: break;
    }
    if (!good) return 0;
    k.lastHeard = s.clock->TickCount();
    len = l;
    seq = q;
    return type;
  }
}

bool KermitNeedsPrefix(const KermitState& k, int c) {
  const int low = c & 0x7F;
  if (low == static_cast<uint8_t>(k.ctlPrefix)) return true;
  if (k.qbin && low == static_cast<uint8_t>(k.qbin)) return true;  // the 8th-bit prefix as a plain byte
  if (low >= 0x20 && low != 0x7F) return false;
  if (!k.options.extensions || k.options.prefixAll || k.prefixFallback || k.lineIs7Bit || k.lineHasParity) return true;
  // The cautious set: what a line, a modem or a terminal server may act on or drop.
  switch (low) {
    case 0x00:  // NUL: dropped by some hosts and terminal servers
    case 0x01:  // SOH, the packet mark
    case 0x03:  // ^C: three in a row take a Kermit in remote mode out of packet mode
    case 0x0D:  // CR, the usual end byte
    case 0x11:  // XON
    case 0x13:  // XOFF
    case 0x7F:  // DEL
      return true;
    default: break;
  }
  if (c == 0xFF) return true;  // the telnet escape
  return low == (static_cast<uint8_t>(k.eolChar) & 0x7F) || low == (static_cast<uint8_t>(k.padChar) & 0x7F);
}

int KermitDataCapacity(const KermitState& k) {
  const int checkLength = KermitCheckLength(k.checkType);
  const int limit = k.curLimit > 0 ? std::min(k.curLimit, k.sendLimit) : k.sendLimit;
  if (k.longPackets && limit > 94) return limit - checkLength;
  return std::max(std::min<int>(k.peerMaxLen, 94) - 6 - checkLength, 1);
}

bool KermitShrink(KermitState& k, bool window) {
  if (!k.options.extensions) return false;
  if (window) k.curWindow = static_cast<int16_t>(std::max(1, k.curWindow / 2));
  k.cleanRun = 0;
  if (k.sinceGrowth >= 0 && k.sinceGrowth < 4) k.growAfter = std::min(k.growAfter * 2, 4096);
  k.sinceGrowth = -1;
  const int before = k.curLimit;
  k.curLimit = std::max(94, k.curLimit / 2);
  return k.curLimit != before;
}

bool KermitPrefixEverything(KermitState& k) {
  if (!k.options.extensions || k.prefixFallback) return false;
  k.prefixFallback = true;
  return true;
}

void KermitCleanPacket(KermitState& k) {
  if (!k.options.extensions) return;
  if (k.sinceGrowth >= 0) ++k.sinceGrowth;
  if (++k.cleanRun < k.growAfter) return;
  k.cleanRun = 0;
  if (k.curLimit >= k.sendLimit && k.curWindow >= k.windowSize) return;
  k.curLimit = std::min(k.curLimit * 2, k.sendLimit);
  k.curWindow = static_cast<int16_t>(std::min<int>(k.curWindow * 2, k.windowSize));
  k.sinceGrowth = 0;
}

uint32_t KermitLineMs(const Session& s, size_t bytes) {
  const uint64_t bytesPerSecond = s.port.portBaudRate >= 10 ? s.port.portBaudRate / 10 : 11520;
  return static_cast<uint32_t>(std::min<uint64_t>(bytes * 1000 / bytesPerSecond, kKermitPacketWaitMs));
}

int16_t KermitFillData(Session& s, KermitState& k, char* buffer) {
  int16_t count = 0;
  const bool extended = k.options.extensions;
  if (extended) k.fieldOffset = std::ftell(k.kermitFile);  // where a shrunk packet is filled again from
  k.fieldBytes = 0;
  // Which bytes take a prefix, looked up per byte (set up per field: the rules depend on values
  // the Send-Init exchange sets).
  bool prefixed[256];
  for (int c = 0; c < 256; ++c) prefixed[c] = KermitNeedsPrefix(k, c);
  // A field ends once it holds this much or more: a prefixed pair may take it one past.
  const int full = KermitDataCapacity(k) - (k.qbin ? 2 : 1);
  int bytes = 0;
  for (;;) {
    int c = getc_unlocked(k.kermitFile);
    if (c == EOF) {
      if (ferror(k.kermitFile)) return kKermitReadError;
      if (count && extended) {
        k.fileBytes += static_cast<uint32_t>(bytes);
        k.fieldBytes = static_cast<uint32_t>(bytes);
      }
      return count ? count : kKermitEndOfFile;
    }
    if (c > 0x7F && k.qbin) {
      buffer[count++] = k.qbin;  // the 8th bit goes as a prefix
      c &= 0x7F;
    } else if (c > 0x7F && KermitLineNeeds7Bit(k)) {
      return kKermitNeeds8Bit;
    }
    ++bytes;
    if (prefixed[c]) {
      const int low = c & 0x7F;
      buffer[count++] = k.ctlPrefix;
      if (low != static_cast<uint8_t>(k.ctlPrefix) && !(k.qbin && low == static_cast<uint8_t>(k.qbin))) c ^= 0x40;
    }
    buffer[count++] = static_cast<char>(c);
    if (count >= full) {
      if (extended) {
        // The progress counts what the receiver acknowledges (the sender reports it then).
        k.fileBytes += static_cast<uint32_t>(bytes);
        k.fieldBytes = static_cast<uint32_t>(bytes);
      } else {
        ReportProgress(s, s.window.transferredBytes + static_cast<uint32_t>(k.peerMaxLen),
                       static_cast<uint16_t>(k.peerMaxLen));
      }
      return count;
    }
  }
}

int KermitEmptyData(Session& s, KermitState& k, const char* buffer, int16_t len) {
  if (!k.options.extensions)
    ReportProgress(s, s.window.transferredBytes + static_cast<uint32_t>(std::max<int16_t>(len, 0)),
                   static_cast<uint16_t>(std::max<int16_t>(len, 0)));
  uint32_t bytes = 0;
  const int prefix = static_cast<uint8_t>(k.ctlPrefix);  // the one the sender announced
  const int qbin = static_cast<uint8_t>(k.qbin);
  for (int i = 0; i < len; ++i) {
    int t = static_cast<uint8_t>(buffer[i]);
    int high = 0;
    if (qbin && t == qbin) {
      high = 0x80;
      t = static_cast<uint8_t>(buffer[++i]);
    }
    if (t == prefix) {
      t = static_cast<uint8_t>(buffer[++i]);  // at the end of the field this is the NUL: 0x40
      if ((t & 0x7F) != prefix && !(qbin && (t & 0x7F) == qbin)) t ^= 0x40;
    }
    t |= high;
    if (k.textFile) {
      // Text: CR LF becomes the local LF; a CR not followed by LF stays.
      if (k.pendingCr) {
        k.pendingCr = false;
        if (t != '\n' && putc_unlocked('\r', k.kermitFile) == EOF) return -1;
        if (t != '\n') ++bytes;
      }
      if (t == '\r') {
        k.pendingCr = true;
        continue;
      }
    }
    if (putc_unlocked(t, k.kermitFile) == EOF) return -1;
    ++bytes;
  }
  if (k.options.extensions) {
    k.fileBytes += bytes;
    ReportProgress(s, k.fileBytes, static_cast<uint16_t>(std::max<int16_t>(len, 0)));
  }
  return 0;
}

void KermitPutParams(char* buffer, char chkt, char qbin) {
  const char params[kKermitParamCount] = {'~', '*', ' ', 0x40, '-', '#', qbin, chkt};
  std::memcpy(buffer, params, sizeof params);
}

char KermitOurQbin(const KermitState& k, bool answering) {
  if (answering) {
    if (KermitValidPrefix(k.peerQbin) && k.peerQbin != k.ctlPrefix) return 'Y';
    return KermitLineNeeds7Bit(k) && k.peerQbin == 'Y' ? '&' : 'N';
  }
  // As the sender: willing, so a receiver whose line needs it can ask for it.
  return KermitLineNeeds7Bit(k) ? '&' : 'Y';
}

bool KermitDetectParity(Session& s, KermitState& k) {
  if (!k.sawHighBit || k.stripParity) return false;
  k.stripParity = true;
  ReportStatus(s, "The remote sends with parity: its 8th bits are stripped, 8-bit data goes prefixed");
  return true;
}

void KermitAgreeQbin(KermitState& k, char ourQbin) {
  k.qbin = 0;
  const char peer = k.peerQbin;
  if (KermitValidPrefix(ourQbin) && (peer == 'Y' || peer == ourQbin)) k.qbin = ourQbin;
  else if (ourQbin == 'Y' && KermitValidPrefix(peer)) k.qbin = peer;
  if (k.qbin == '#' || k.qbin == k.ctlPrefix) k.qbin = 0;  // never the control prefix
}

void KermitPutExtParams(char* buffer, char chkt, int capas, int window, int maxLong, char qbin) {
  KermitPutParams(buffer, chkt, qbin);
  buffer[8] = ' ';  // REPT: no repeat counts
  buffer[kKermitCapasField] = static_cast<char>(tochar(capas & ~kKermitCapaMore));
  buffer[10] = static_cast<char>(tochar(std::clamp(window, 1, kKermitMaxWindow)));
  maxLong = std::clamp(maxLong, 0, kKermitMaxLong);
  buffer[11] = static_cast<char>(tochar(maxLong / 95));
  buffer[12] = static_cast<char>(tochar(maxLong % 95));
}

int KermitOurCapas() { return kKermitCapaLong | kKermitCapaWindows | kKermitCapaAttributes; }

void KermitTakeParams(KermitState& k, const char* buffer, int16_t count) {
  // The protocol's defaults stand for every field the peer did not send.
  k.peerMaxLen = count >= 1 ? static_cast<int16_t>(std::clamp(unchar(buffer[0]), 0, 95)) : 80;
  // count >= 2: the peer's TIME, not used.
  k.padCount = count >= 3 ? static_cast<int16_t>(unchar(buffer[2])) : 0;
  k.padChar = count >= 4 ? ctl(buffer[3]) : 0;
  k.eolChar = count >= 5 ? static_cast<char>(unchar(buffer[4])) : 13;
  k.ctlPrefix = count >= 6 && KermitValidPrefix(buffer[5]) ? buffer[5] : '#';
  k.peerQbin = count >= 7 ? buffer[6] : 'N';
  k.peerCheckType = count >= 8 ? buffer[7] : '1';
  // count >= 9: REPT, not used (ours is " ": no repeat counts either way).
  // CAPAS: one or more characters, each but the last with its lowest bit set; then WINDO and
  // MAXLX1/MAXLX2. Fields the peer did not send are 0.
  k.peerCapas = 0;
  k.peerWindow = 1;
  k.peerMaxLong = 0;
  int i = kKermitCapasField;
  if (count > i) {
    k.peerCapas = std::max(unchar(buffer[i]), 0);
    while (i < count && (unchar(buffer[i]) & kKermitCapaMore)) ++i;
    ++i;  // the field after the last CAPAS character
    if (count > i) k.peerWindow = std::clamp(unchar(buffer[i]), 1, kKermitMaxWindow);
    if (count > i + 2) {
      int x1 = unchar(buffer[i + 1]), x2 = unchar(buffer[i + 2]);
      if (x1 >= 0 && x2 >= 0 && x1 < 95 && x2 < 95) k.peerMaxLong = x1 * 95 + x2;
    }
    // CHKPNT, CHKINT (3), WHATAMI, then the system id: its length, then its characters.
    const int sys = i + 3 + 1 + 3 + 1;
    if (count > sys) {
      const int len = unchar(buffer[sys]);
      k.peerIsUnix = len >= 2 && count >= sys + 1 + len && buffer[sys + 1] == 'U' && buffer[sys + 2] == '1';
    }
  }
}

void KermitAgreeExtensions(KermitState& k, int ourCapas, int ourWindow, int ourMaxLong) {
  k.longPackets = k.attributes = false;
  k.windowSize = 1;
  k.sendLimit = k.peerMaxLen;
  k.curLimit = k.sendLimit;
  k.curWindow = 1;
  if (!k.options.extensions) return;
  const int both = ourCapas & k.peerCapas;
  k.attributes = (both & kKermitCapaAttributes) != 0;
  if (both & kKermitCapaWindows) k.windowSize = static_cast<int16_t>(std::clamp(std::min(ourWindow, k.peerWindow), 1, kKermitMaxWindow));
  if (both & kKermitCapaLong) {
    const int peer = k.peerMaxLong > 0 ? k.peerMaxLong : kKermitDefaultLong;
    const int limit = std::min({peer, ourMaxLong, kKermitMaxLong});
    // A length the basic format already carries needs no long packets.
    k.longPackets = limit > 94;
    if (k.longPackets) k.sendLimit = limit;
  }
  k.curLimit = k.sendLimit;
  k.curWindow = k.windowSize;
  k.cleanRun = 0;
  k.growAfter = kKermitGrowAfter;
  k.sinceGrowth = -1;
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
  // Packets still queued would hold the error packet back behind them (9 packets of 4 KB: 38 s
  // at 960 B/s); the one cut short is dropped by the remote when the error packet's mark comes.
  CommPurgeOutput(s);
  int type = KermitReadPacket(s, k, len, seq, k.replyPacket, kKermitCancelWaitMs);
  if (s.cancelRequested) s.stopRepeated = true;  // a second stop ended the wait
  s.cancelRequested = 0;
  if (type == 0) seq = k.packetSeq;
  if (type == 'Y') seq = KermitNextSeq(seq);
  KermitSendPacket(s, k, 'E', seq, sizeof kReason - 1, kReason);
  // The session purges the output before its abort sequence: the packet must be out first.
  CommWaitDrained(s);
  s.cancelRequested = cancel;
}

char KermitFail(Session& s, KermitState& k, const char* format, const char* text) {
  std::snprintf(k.failReason, sizeof k.failReason, format, text);
  ReportStatus(s, k.failReason);
  return 'A';
}

void KermitRetryReason(Session& s, KermitState& k) {
  if (k.failReason[0] || k.peerAborted) return;
  const uint32_t silent = s.clock->TickCount() - k.lastHeard;
  char seconds[16];
  std::snprintf(seconds, sizeof seconds, "%u", static_cast<unsigned>((silent + 500) / 1000));
  if (silent >= kKermitPacketWaitMs) KermitFail(s, k, "The remote stopped answering (nothing heard for %s s)", seconds);
  else KermitFail(s, k, "Retries used up: 11 tries without a fitting answer from the remote");
}

void KermitSendError(Session& s, KermitState& k) {
  if (k.peerAborted) return;
  if (!k.failReason[0]) KermitRetryReason(s, k);
  CommPurgeOutput(s);
  const int16_t len = static_cast<int16_t>(std::min<size_t>(std::strlen(k.failReason), kKermitMaxData - 3));
  KermitSendPacket(s, k, 'E', k.packetSeq, len, k.failReason);
  CommWaitDrained(s);
}

void KermitShowStatus(Session& s, KermitState& k, const char* format, const char* text) {
  std::snprintf(k.statusText, sizeof k.statusText, format, text);
  ReportStatus(s, k.statusText);
}

void KermitReportError(Session& s, KermitState& k, const char* format, const char* name) {
  KermitShowStatus(s, k, format, name);
}

void KermitShowAbort(Session& s, KermitState& k, const char* text) {
  k.peerAborted = true;
  KermitShowStatus(s, k, "Aborting:\n%s\n", text);
}

}  // namespace tarsel
