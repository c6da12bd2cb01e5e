// ZModem frame layer: writers and readers of headers and data subpackets.
#include "zmodem/zmodem_frames.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "shell/crc16.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"

namespace tarsel {

using namespace zm;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bits 5 and 6 both clear: 0x00-0x1F and 0x80-0x9F.
constexpr bool IsControl(int c) { return (c & 0x60) == 0; }
constexpr bool IsFlowControl(int c) { return c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93; }

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

uint16_t CrcOf(int type, const uint8_t header[4]) {
  uint16_t crc = ZmUpdateCrc16(static_cast<uint8_t>(type), 0);
  for (int i = 0; i < 4; ++i) crc = ZmUpdateCrc16(header[i], crc);
  return ZmUpdateCrc16(0, ZmUpdateCrc16(0, crc));  // finished with two zero bytes
}

// The next byte from the source, or -1 when none came within the wait.
inline int NextByte(ZmByteSource& in, uint32_t seconds) {
  if (in.queue && !CommQueued(*in.queue).empty()) return TakeQueuedByte(*in.queue);
  return in.readByte(in.context, seconds);
}

ZmChar Byte(uint8_t c) { return {ZmRead::kByte, c}; }
ZmChar Timeout() { return {ZmRead::kTimeout, 0}; }
ZmChar Error() { return {ZmRead::kError, 0}; }

// The result of a header body that stopped at a byte read that gave no byte.
ZmHeaderKind BodyStop(ZmRead kind) {
  switch (kind) {
    case ZmRead::kCancelSeen: return ZmHeaderKind::kCancelled;
    case ZmRead::kTimeout: return ZmHeaderKind::kTimeout;
    case ZmRead::kFrameEnd:  // a frame end inside a header: a bad header
    case ZmRead::kError:
    case ZmRead::kByte: break;
  }
  return ZmHeaderKind::kError;
}

// Body of a binary header ('A'): type, four bytes and two check bytes, each escaped.
ZmHeader ReadBinaryBody(ZmByteSource& in, ZmState& z, uint8_t header[4]) {
  ZmChar type = ZmReadEscaped(in, z);
  if (type.kind != ZmRead::kByte) return {BodyStop(type.kind), 0};
  z.rxFrameType = type.value;
  uint16_t crc = ZmUpdateCrc16(type.value, 0);
  for (int i = 0; i < 4; ++i) {
    ZmChar c = ZmReadEscaped(in, z);
    if (c.kind != ZmRead::kByte) return {BodyStop(c.kind), 0};
    header[i] = c.value;
    crc = ZmUpdateCrc16(header[i], crc);
  }
  for (int i = 0; i < 2; ++i) {
    ZmChar c = ZmReadEscaped(in, z);
    if (c.kind != ZmRead::kByte) return {BodyStop(c.kind), 0};
    crc = ZmUpdateCrc16(c.value, crc);
  }
  if (crc != 0) {
    in.reportStatus(in.context, kZmBadCrcText);
    return {ZmHeaderKind::kError, 0};
  }
  return {ZmHeaderKind::kFrame, type.value};
}

// Body of a hex header ('B'): type, four bytes and two check bytes as hex pairs, then the CR and
// LF that end it (each waited for 1 s and discarded).
ZmHeader ReadHexBody(ZmByteSource& in, ZmState& z, uint8_t header[4]) {
  ZmChar type = ZmReadHexByte(in, z);
  if (type.kind != ZmRead::kByte) return {BodyStop(type.kind), 0};
  z.rxFrameType = type.value;
  uint16_t crc = ZmUpdateCrc16(type.value, 0);
  for (int i = 0; i < 4; ++i) {
    ZmChar c = ZmReadHexByte(in, z);
    if (c.kind != ZmRead::kByte) return {BodyStop(c.kind), 0};
    header[i] = c.value;
    crc = ZmUpdateCrc16(header[i], crc);
  }
  for (int i = 0; i < 2; ++i) {
    ZmChar c = ZmReadHexByte(in, z);
    if (c.kind != ZmRead::kByte) return {BodyStop(c.kind), 0};
    crc = ZmUpdateCrc16(c.value, crc);
  }
  if (crc != 0) {
    in.reportStatus(in.context, kZmBadCrcText);
    return {ZmHeaderKind::kError, 0};
  }
  int c = NextByte(in, 1);
  if (c == CR || c == (CR | 0x80)) (void)NextByte(in, 1);
  return {ZmHeaderKind::kFrame, type.value};
}

// Body of a CRC-32 header: consumed whole (type, four bytes, four check bytes) and refused.
ZmHeader ReadBin32Body(ZmByteSource& in, ZmState& z, uint8_t header[4]) {
  ZmChar type = ZmReadEscaped(in, z);
  if (type.kind != ZmRead::kByte) return {BodyStop(type.kind), 0};
  z.rxFrameType = type.value;
  for (int i = 0; i < 4; ++i) {
    ZmChar c = ZmReadEscaped(in, z);
    if (c.kind != ZmRead::kByte) return {BodyStop(c.kind), 0};
    header[i] = c.value;
  }
  for (int i = 0; i < 4; ++i) {
    ZmChar c = ZmReadEscaped(in, z);
    if (c.kind != ZmRead::kByte) return {BodyStop(c.kind), 0};
  }
  in.reportStatus(in.context, kZmBadCrcText);
  return {ZmHeaderKind::kError, 0};
}

void ReportSubpacketError(ZmByteSource& in, ZmErrorMarker marker, const char* text) {
  if (marker == ZmErrorMarker::kOn) in.reportStatus(in.context, kMarkErrorCount);
  in.reportStatus(in.context, text);
}

ZmSubpacket SubpacketEnd(uint8_t frameEnd) {
  switch (frameEnd) {
    case ZCRCE: return ZmSubpacket::kCrcE;
    case ZCRCG: return ZmSubpacket::kCrcG;
    case ZCRCQ: return ZmSubpacket::kCrcQ;
    default: return ZmSubpacket::kCrcW;  // ZmReadEscaped gives no other frame end
  }
}

// The session's line as a byte source.
int LineReadByte(void* context, uint32_t seconds) { return ZmReadByte(*static_cast<Session*>(context), seconds); }
void LineExpectBytes(void* context, uint32_t count) { CommExpectBytes(*static_cast<Session*>(context), count); }
void LineReportStatus(void* context, const char* text) { ReportStatus(*static_cast<Session*>(context), text); }

}  // namespace

int ZmReadByte(Session& s, uint32_t seconds) {
  uint32_t ms = seconds * 1000;
  if (ms <= 0xFFFF) {
    return CommGetByte(s, static_cast<uint16_t>(ms));
  }
  // Longer than one wait of the serial layer: wait in one-second turns up to the deadline.
  uint32_t deadline = DeadlineAfter(s, ms);
  do {
    int c = CommGetByte(s, 1000);
    if (c >= 0) return c;
  } while (!s.cancelRequested && !DeadlinePassed(s, deadline));
  return -1;
}

ZmByteSource ZmLineSource(Session& s) {
  ZmByteSource in;
  in.queue = &s.port;
  in.context = &s;
  in.readByte = LineReadByte;
  in.expectBytes = LineExpectBytes;
  in.reportStatus = LineReportStatus;
  in.baudRate = s.port.portBaudRate;
  return in;
}

void ZmTakeOptions(const Session& s, ZmState& z) {
  z.extensions = s.options.zm.extensions;
  z.startTimeoutS = s.options.zm.startTimeoutS;
  z.rxSubpacketMax = z.extensions ? kZmMaxSubpacketLong : kZmMaxSubpacket;
}

uint16_t ZmUpdateCrc16(uint8_t byte, uint16_t crc) { return Crc16ShiftIn(byte, crc); }

uint32_t ZmGarbageLimit(uint32_t portBaudRate) {
  return std::min<uint32_t>(portBaudRate, UINT32_MAX - kZmGarbageExtra) + kZmGarbageExtra;
}

void ZmSendEscaped(Session& s, ZmState& z, uint8_t c) {
  bool escape = false;
  if (IsControl(c)) {
    switch (c) {
      case 0x18: case 0x10: case 0x11: case 0x13: case 0x90: case 0x91: case 0x93:
        escape = true;
        break;
      case 0x0D: case 0x8D:  // CR after '@' would read as the start of a modem command
        escape = z.escapeAllControls != 0 || (z.lastSentByte & 0x7F) == 0x40;
        break;
      default:
        escape = z.escapeAllControls != 0;
    }
  }
  if (escape) {
    CommPutByte(s, ZDLE);
    c ^= 0x40;
  }
  CommPutByte(s, c);
  z.lastSentByte = c;
}

void ZmSendHexByte(Session& s, uint8_t b) {
  CommPutByte(s, static_cast<uint8_t>(kHexDigits[b >> 4]));
  CommPutByte(s, static_cast<uint8_t>(kHexDigits[b & 0x0F]));
}

void ZmSendHexHeader(Session& s, ZmState&, int type, const uint8_t header[4]) {
  CommPutByte(s, ZPAD);
  CommPutByte(s, ZPAD);
  CommPutByte(s, ZDLE);
  CommPutByte(s, ZHEX);
  ZmSendHexByte(s, static_cast<uint8_t>(type));
  for (int i = 0; i < 4; ++i) ZmSendHexByte(s, header[i]);
  uint16_t crc = CrcOf(type, header);
  ZmSendHexByte(s, static_cast<uint8_t>(crc >> 8));
  ZmSendHexByte(s, static_cast<uint8_t>(crc & 0xFF));
  CommPutByte(s, CR);
  CommPutByte(s, LF | 0x80);
  if (type != ZFIN && type != ZACK) CommPutByte(s, XON);
  CommWaitDrained(s);
}

void ZmSendBinaryHeader(Session& s, ZmState& z, int type, const uint8_t header[4]) {
  if (type == ZDATA)
    for (int i = 0; i < z.zdataNulCount; ++i) CommPutByte(s, 0);
  CommPutByte(s, ZPAD);
  CommPutByte(s, ZDLE);
  CommPutByte(s, ZBIN);
  ZmSendEscaped(s, z, static_cast<uint8_t>(type));
  for (int i = 0; i < 4; ++i) ZmSendEscaped(s, z, header[i]);
  uint16_t crc = CrcOf(type, header);
  ZmSendEscaped(s, z, static_cast<uint8_t>(crc >> 8));
  ZmSendEscaped(s, z, static_cast<uint8_t>(crc & 0xFF));
  if (type != ZDATA) CommWaitDrained(s);
}

void ZmSendDataSubpacket(Session& s, ZmState& z, const uint8_t* buffer, uint16_t length, int frameEnd) {
  uint16_t crc = 0;
  for (uint16_t i = 0; i < length; ++i) {
    ZmSendEscaped(s, z, buffer[i]);
    crc = ZmUpdateCrc16(buffer[i], crc);
  }
  CommPutByte(s, ZDLE);
  CommPutByte(s, static_cast<uint16_t>(frameEnd));
  crc = ZmUpdateCrc16(static_cast<uint8_t>(frameEnd), crc);
  crc = ZmUpdateCrc16(0, ZmUpdateCrc16(0, crc));
  ZmSendEscaped(s, z, static_cast<uint8_t>(crc >> 8));
  ZmSendEscaped(s, z, static_cast<uint8_t>(crc & 0xFF));
  PacingPause(s, kZmSubpacketPauseMs);
  if (frameEnd == ZCRCW) CommPutByte(s, XON);
  if (frameEnd != ZCRCG) CommWaitDrained(s);
}

ZmChar ZmReadEscaped(ZmByteSource& in, ZmState& z) {
  for (;;) {
    int c = NextByte(in, z.rxTimeoutSeconds);
    if (c < 0) return Timeout();
    if (!IsControl(c)) return Byte(static_cast<uint8_t>(c));
    if (IsFlowControl(c)) continue;
    if (c == ZDLE) break;
    if (z.escapeAllControls) continue;  // the sender escapes every control character: noise
    return Byte(static_cast<uint8_t>(c));
  }
  for (;;) {  // after ZDLE
    int c = NextByte(in, z.rxTimeoutSeconds);
    if (c < 0) return Timeout();
    for (int i = 0; i < 3 && c == CAN; ++i) {
      c = NextByte(in, z.rxTimeoutSeconds);
      if (c < 0) return Timeout();
    }
    if (c >= ZCRCE && c <= ZCRCW) return {ZmRead::kFrameEnd, static_cast<uint8_t>(c)};
    if (c == CAN) return {ZmRead::kCancelSeen, 0};  // ZDLE and four CAN: five in a row
    if (c == ZRUB0) return Byte(0x7F);
    if (c == ZRUB1) return Byte(0xFF);
    if (IsFlowControl(c)) continue;
    if (IsControl(c) && z.escapeAllControls) continue;
    if ((c & 0x60) == 0x40) return Byte(static_cast<uint8_t>(c ^ 0x40));
    return Error();
  }
}

ZmChar ZmReadHeaderChar(ZmByteSource& in, ZmState& z) {
  for (;;) {
    int c = NextByte(in, z.rxTimeoutSeconds);
    if (c < 0) return Timeout();
    c &= 0x7F;
    if (c == XON || c == XOFF) continue;
    if (c == LF || c == CR || c == CAN) return Byte(static_cast<uint8_t>(c));
    if (IsControl(c) && z.escapeAllControls) continue;
    return Byte(static_cast<uint8_t>(c));
  }
}

ZmChar ZmReadHexByte(ZmByteSource& in, ZmState& z) {
  ZmChar hi = ZmReadHeaderChar(in, z);
  if (hi.kind != ZmRead::kByte) return hi;
  int h = HexValue(hi.value);
  if (h < 0) return Error();
  ZmChar lo = ZmReadHeaderChar(in, z);
  if (lo.kind != ZmRead::kByte) return lo;
  int l = HexValue(lo.value);
  if (l < 0) return Error();
  return Byte(static_cast<uint8_t>((h << 4) | l));
}

ZmHeader ZmReadHeader(ZmByteSource& in, ZmState& z, uint8_t header[4]) {
  in.expectBytes(in.context, 0);  // what comes before a header is unknown; its bytes are few
  uint32_t garbageLeft = ZmGarbageLimit(in.baudRate);
  z.rxFrameType = 0;
  z.rxFrameEncoding = 0;
  constexpr ZmHeader kTimedOut = {ZmHeaderKind::kTimeout, 0};
  constexpr ZmHeader kCancelled = {ZmHeaderKind::kCancelled, 0};
  enum class Step { kStartOver, kRaw, kPad, kEncoding, kCancel, kGarbage };
  Step step = Step::kStartOver;
  int cancelRun = 5;
  for (;;) {
    switch (step) {
      case Step::kStartOver:
        cancelRun = 5;
        step = Step::kRaw;
        break;
      case Step::kRaw: {
        int c = NextByte(in, z.rxTimeoutSeconds);
        if (c < 0) return kTimedOut;
        step = c == CAN ? Step::kCancel : (c == ZPAD || c == (ZPAD | 0x80)) ? Step::kPad : Step::kGarbage;
        break;
      }
      case Step::kPad: {
        cancelRun = 5;
        ZmChar c;
        do c = ZmReadHeaderChar(in, z);
        while (c.kind == ZmRead::kByte && c.value == ZPAD);
        if (c.kind == ZmRead::kTimeout) return kTimedOut;
        step = c.value == ZDLE ? Step::kEncoding : Step::kGarbage;
        break;
      }
      case Step::kEncoding: {
        ZmChar c = ZmReadHeaderChar(in, z);
        if (c.kind == ZmRead::kTimeout) return kTimedOut;
        if (c.value == CAN) {
          step = Step::kCancel;
          break;
        }
        if (c.value != ZBIN && c.value != ZHEX && c.value != ZBIN32) {
          step = Step::kGarbage;
          break;
        }
        z.rxFrameEncoding = c.value;
        ZmHeader h = c.value == ZBIN   ? ReadBinaryBody(in, z, header)
                     : c.value == ZHEX ? ReadHexBody(in, z, header)
                                       : ReadBin32Body(in, z, header);
        z.rxPosition = static_cast<int32_t>(ZmHeaderPosition(header));
        return h;
      }
      case Step::kCancel: {
        if (--cancelRun == 0) return kCancelled;
        int c = NextByte(in, 1);
        if (c < 0) {
          step = Step::kRaw;
        } else if (c == CAN) {
          if (--cancelRun == 0) return kCancelled;
          step = Step::kRaw;
        } else if (c == ZCRCW) {
          return {ZmHeaderKind::kError, 0};  // the tail of a data subpacket
        } else {
          step = Step::kGarbage;
        }
        break;
      }
      case Step::kGarbage:
        if (--garbageLeft == 0) {
          in.reportStatus(in.context, kZmGarbageText);
          return {ZmHeaderKind::kError, 0};
        }
        step = Step::kStartOver;
        break;
    }
  }
}

namespace {

// What a byte of a data subpacket is, as the decoding loop sees it on the line.
enum ByteClass : uint8_t {
  kData,    // stands for itself
  kSkip,    // XON/XOFF; with all controls escaped, any raw control character (noise)
  kEscape,  // ZDLE
};
constexpr std::array<ByteClass, 256> ClassTable(bool escapeAllControls) {
  std::array<ByteClass, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c == ZDLE ? kEscape : IsFlowControl(c) || (IsControl(c) && escapeAllControls) ? kSkip : kData;
  return t;
}
constexpr std::array<ByteClass, 256> kClassRaw = ClassTable(false);
constexpr std::array<ByteClass, 256> kClassEscaped = ClassTable(true);

// The byte ZDLE `e` stands for, when the pair decides it alone (0..255); -1 for every other case:
// CAN runs, frame ends, skipped bytes inside an escape and bad escapes go the long way.
inline int PlainEscape(uint8_t e) {
  if ((e & 0x60) == 0x40) return e ^ 0x40;
  if (e == ZRUB0) return 0x7F;
  if (e == ZRUB1) return 0xFF;
  return -1;
}

// The hint for a subpacket with `count` of `maxLength` bytes in: the rest of it, its frame end and
// CRC, and what the stream brings after it without a pause (ZmState::rxStreamAhead).
inline uint32_t SubpacketHint(const ZmState& z, uint16_t count, uint16_t maxLength) {
  return static_cast<uint32_t>(maxLength - count) + 4u + z.rxStreamAhead;
}

}  // namespace

// One loop over what the line has queued, a class table deciding each byte: a run of data bytes
// goes into the buffer in one copy and into the CRC eight bytes a step, and an escape whose two
// bytes are both queued is decoded in place. Only what the queue cannot decide (it has run dry,
// an escape is split across reads, a CAN run or a bad escape) goes through ZmReadEscaped, which
// waits and applies every rule.
ZmSubpacket ZmReadDataSubpacket(ZmByteSource& in, ZmState& z, uint8_t* buffer, uint16_t maxLength,
                                ZmErrorMarker marker) {
  z.rxCount = 0;
  uint16_t count = 0;
  uint16_t crc = 0;  // the plain form: it covers the data and the frame end, and then the check bytes give 0
  const std::array<ByteClass, 256>& cls = z.escapeAllControls ? kClassEscaped : kClassRaw;
  // A streamed subpacket is read in batches: the rest of it with its frame end and CRC, and the
  // bytes the stream brings after it. The hint is renewed before each wait and never says more
  // than can be coming: a sender waiting for our ZACK would wait out the difference.
  in.expectBytes(in.context, SubpacketHint(z, 0, maxLength));
  for (;;) {
    bool tooLong = false;
    int frameEnd = -1;
    if (in.queue) {
      const std::span<const uint8_t> queued = CommQueued(*in.queue);
      const uint8_t* rx = queued.data();
      size_t head = 0;
      const size_t tail = queued.size();
      while (head < tail) {
        const uint8_t b = rx[head];
        if (cls[b] == kData) {
          size_t end = head + 1;
          while (end < tail && cls[rx[end]] == kData) ++end;
          size_t n = end - head;
          if (n > static_cast<size_t>(maxLength - count)) {
            tooLong = true;
            break;
          }
          std::memcpy(buffer + count, rx + head, n);
          crc = Crc16Run(crc, rx + head, n);
          count = static_cast<uint16_t>(count + n);
          head = end;
        } else if (cls[b] == kSkip) {
          ++head;
        } else {  // ZDLE
          if (head + 1 == tail) break;  // the rest of the escape is still on its way
          const uint8_t e = rx[head + 1];
          if (e >= ZCRCE && e <= ZCRCW) {
            head += 2;
            frameEnd = e;
            break;
          }
          int v = PlainEscape(e);
          if (v < 0) break;
          if (count >= maxLength) {
            tooLong = true;
            break;
          }
          buffer[count++] = static_cast<uint8_t>(v);
          crc = Crc16Step(crc, static_cast<uint8_t>(v));
          head += 2;
        }
      }
      CommConsume(*in.queue, head);
    }
    if (tooLong) {
      ReportSubpacketError(in, marker, kZmTooLongText);
      return ZmSubpacket::kError;
    }
    ZmChar c;
    if (frameEnd >= 0) {
      c = {ZmRead::kFrameEnd, static_cast<uint8_t>(frameEnd)};
    } else {
      in.expectBytes(in.context, SubpacketHint(z, count, maxLength));
      c = ZmReadEscaped(in, z);
    }
    // What ZmReadEscaped found; a check-byte read that gives no byte comes back here as if it had
    // come in place of a data byte.
    for (bool again = true; again;) {
      again = false;
      switch (c.kind) {
        case ZmRead::kByte:
          if (count >= maxLength) {
            ReportSubpacketError(in, marker, kZmTooLongText);
            return ZmSubpacket::kError;
          }
          buffer[count++] = c.value;
          crc = Crc16Step(crc, c.value);
          break;
        case ZmRead::kFrameEnd: {
          const uint8_t end = c.value;
          // The CRC; after a ZCRCG the stream goes on at once.
          in.expectBytes(in.context, 2u + (end == ZCRCG ? z.rxStreamAhead : 0u));
          crc = Crc16Step(crc, end);
          ZmChar c1 = ZmReadEscaped(in, z);
          if (c1.kind != ZmRead::kByte) {
            c = c1;
            again = true;
            break;
          }
          crc = Crc16Step(crc, c1.value);
          ZmChar c2 = ZmReadEscaped(in, z);
          if (c2.kind != ZmRead::kByte) {
            c = c2;
            again = true;
            break;
          }
          crc = Crc16Step(crc, c2.value);
          if (crc != 0) {
            ReportSubpacketError(in, marker, kZmBadCrcText);
            return ZmSubpacket::kError;
          }
          z.rxCount = count;
          in.expectBytes(in.context, 0);
          in.reportStatus(in.context, "");
          return SubpacketEnd(end);
        }
        case ZmRead::kCancelSeen:
          in.reportStatus(in.context, kZmSenderCanceledText);
          return ZmSubpacket::kCancelled;
        case ZmRead::kTimeout:
          ReportSubpacketError(in, marker, kZmTimeoutText);
          return ZmSubpacket::kTimeout;
        case ZmRead::kError:
          ReportSubpacketError(in, marker, kZmBadSubpacketText);
          return ZmSubpacket::kError;
      }
    }
  }
}

ZmHeader ZmReadHeader(Session& s, ZmState& z, uint8_t header[4]) {
  ZmByteSource in = ZmLineSource(s);
  return ZmReadHeader(in, z, header);
}

ZmSubpacket ZmReadDataSubpacket(Session& s, ZmState& z, uint8_t* buffer, uint16_t maxLength, ZmErrorMarker marker) {
  ZmByteSource in = ZmLineSource(s);
  return ZmReadDataSubpacket(in, z, buffer, maxLength, marker);
}

void ZmStorePosition(ZmState& z, uint32_t value) {
  for (int i = 0; i < 4; ++i) z.txHeader[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t ZmHeaderPosition(const uint8_t header[4]) {
  return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
         static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

}  // namespace tarsel
