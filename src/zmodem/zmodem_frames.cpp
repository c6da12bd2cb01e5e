// ZModem frame layer: writers and readers of headers and data subpackets.
#include "zmodem/zmodem_frames.h"

#include <algorithm>

#include "shell/crc16.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"

namespace tarsel {

using namespace zm;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bits 5 and 6 both clear: 0x00-0x1F and 0x80-0x9F.
bool IsControl(int c) { return (c & 0x60) == 0; }
bool IsFlowControl(int c) { return c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93; }
bool IsSpecial(int r) { return r < 0 || r > 0xFF; }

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

// Body of a binary header ('A'): type, four bytes and two check bytes, each escaped.
int ReadBinaryBody(Session& s, ZmState& z, uint8_t header[4]) {
  int type = ZmReadEscaped(s, z);
  if (IsSpecial(type)) return type;
  z.rxFrameType = static_cast<uint16_t>(type);
  uint16_t crc = ZmUpdateCrc16(static_cast<uint8_t>(type), 0);
  for (int i = 0; i < 4; ++i) {
    int c = ZmReadEscaped(s, z);
    if (IsSpecial(c)) return c;
    header[i] = static_cast<uint8_t>(c);
    crc = ZmUpdateCrc16(header[i], crc);
  }
  for (int i = 0; i < 2; ++i) {
    int c = ZmReadEscaped(s, z);
    if (IsSpecial(c)) return c;
    crc = ZmUpdateCrc16(static_cast<uint8_t>(c), crc);
  }
  if (crc != 0) {
    ReportStatus(s, kZmBadCrcText);
    return ZmError;
  }
  return type;
}

// Body of a hex header ('B'): type, four bytes and two check bytes as hex pairs, then the CR and
// LF that end it (each waited for 1 s and discarded).
int ReadHexBody(Session& s, ZmState& z, uint8_t header[4]) {
  int type = ZmReadHexByte(s, z);
  if (type < 0) return type;
  z.rxFrameType = static_cast<uint16_t>(type);
  uint16_t crc = ZmUpdateCrc16(static_cast<uint8_t>(type), 0);
  for (int i = 0; i < 4; ++i) {
    int c = ZmReadHexByte(s, z);
    if (c < 0) return c;
    header[i] = static_cast<uint8_t>(c);
    crc = ZmUpdateCrc16(header[i], crc);
  }
  for (int i = 0; i < 2; ++i) {
    int c = ZmReadHexByte(s, z);
    if (c < 0) return c;
    crc = ZmUpdateCrc16(static_cast<uint8_t>(c), crc);
  }
  if (crc != 0) {
    ReportStatus(s, kZmBadCrcText);
    return ZmError;
  }
  int c = ZmReadByte(s, 1);
  if (c == CR || c == (CR | 0x80)) ZmReadByte(s, 1);
  return type;
}

// Body of a CRC-32 header: consumed whole (type, four bytes, four check bytes) and refused.
int ReadBin32Body(Session& s, ZmState& z, uint8_t header[4]) {
  int type = ZmReadEscaped(s, z);
  if (IsSpecial(type)) return type;
  z.rxFrameType = static_cast<uint16_t>(type);
  for (int i = 0; i < 4; ++i) {
    int c = ZmReadEscaped(s, z);
    if (IsSpecial(c)) return c;
    header[i] = static_cast<uint8_t>(c);
  }
  for (int i = 0; i < 4; ++i) {
    int c = ZmReadEscaped(s, z);
    if (IsSpecial(c)) return c;
  }
  ReportStatus(s, kZmBadCrcText);
  return ZmError;
}

void ReportSubpacketError(Session& s, ZmState& z, const char* text) {
  if (z.markSubpacketErrors) ReportStatus(s, kZmErrorCountText);
  ReportStatus(s, text);
}

}  // namespace

int ZmReadByte(Session& s, uint32_t seconds) {
  uint32_t ms = seconds * 1000;
  if (ms <= 0xFFFF) {
    int c = CommGetByte(s, static_cast<uint16_t>(ms));
    return c < 0 ? ZmTimeout : c;
  }
  // Longer than one wait of the serial layer: wait in one-second turns up to the deadline.
  uint32_t deadline = DeadlineAfter(s, ms);
  do {
    int c = CommGetByte(s, 1000);
    if (c >= 0) return c;
  } while (!s.cancelRequested && !DeadlinePassed(s, deadline));
  return ZmTimeout;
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

int ZmReadEscaped(Session& s, ZmState& z) {
  for (;;) {
    int c = ZmReadByte(s, z.rxTimeoutSeconds);
    if (c < 0 || !IsControl(c)) return c;
    if (IsFlowControl(c)) continue;
    if (c == ZDLE) break;
    if (z.escapeAllControls) continue;  // the sender escapes every control character: noise
    return c;
  }
  for (;;) {  // after ZDLE
    int c = ZmReadByte(s, z.rxTimeoutSeconds);
    if (c < 0) return c;
    for (int i = 0; i < 3 && c == CAN; ++i) {
      c = ZmReadByte(s, z.rxTimeoutSeconds);
      if (c < 0) return c;
    }
    if (c >= ZCRCE && c <= ZCRCW) return ZmFrameEnd(c);
    if (c == CAN) return ZmCancelSeen;  // ZDLE and four CAN: five in a row
    if (c == ZRUB0) return 0x7F;
    if (c == ZRUB1) return 0xFF;
    if (IsFlowControl(c)) continue;
    if (IsControl(c) && z.escapeAllControls) continue;
    if ((c & 0x60) == 0x40) return c ^ 0x40;
    return ZmError;
  }
}

int ZmReadHeaderChar(Session& s, ZmState& z) {
  for (;;) {
    int c = ZmReadByte(s, z.rxTimeoutSeconds);
    if (c < 0) return c;
    c &= 0x7F;
    if (c == XON || c == XOFF) continue;
    if (c == LF || c == CR || c == CAN) return c;
    if (IsControl(c) && z.escapeAllControls) continue;
    return c;
  }
}

int ZmReadHexByte(Session& s, ZmState& z) {
  int hi = ZmReadHeaderChar(s, z);
  if (hi < 0) return hi;
  int h = HexValue(hi);
  if (h < 0) return ZmError;
  int lo = ZmReadHeaderChar(s, z);
  if (lo < 0) return lo;
  int l = HexValue(lo);
  if (l < 0) return ZmError;
  return (h << 4) | l;
}

int ZmReadHeader(Session& s, ZmState& z, uint8_t header[4]) {
  CommExpectBytes(s, 0);  // what comes before a header is unknown; its bytes are few
  uint32_t garbageLeft = ZmGarbageLimit(s.port.portBaudRate);
  z.rxFrameType = 0;
  z.rxFrameEncoding = 0;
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
        int c = ZmReadByte(s, z.rxTimeoutSeconds);
        if (c == ZmTimeout) return c;
        step = c == CAN ? Step::kCancel : (c == ZPAD || c == (ZPAD | 0x80)) ? Step::kPad : Step::kGarbage;
        break;
      }
      case Step::kPad: {
        cancelRun = 5;
        int c;
        do c = ZmReadHeaderChar(s, z);
        while (c == ZPAD);
        if (c == ZmTimeout) return c;
        step = c == ZDLE ? Step::kEncoding : Step::kGarbage;
        break;
      }
      case Step::kEncoding: {
        int c = ZmReadHeaderChar(s, z);
        if (c == ZmTimeout) return c;
        if (c == CAN) {
          step = Step::kCancel;
          break;
        }
        if (c != ZBIN && c != ZHEX && c != ZBIN32) {
          step = Step::kGarbage;
          break;
        }
        z.rxFrameEncoding = static_cast<uint16_t>(c);
        int r = c == ZBIN ? ReadBinaryBody(s, z, header) : c == ZHEX ? ReadHexBody(s, z, header) : ReadBin32Body(s, z, header);
        z.rxPosition = static_cast<int32_t>(ZmHeaderPosition(header));
        if (r == ZmCancelSeen) return ZCAN;
        if (ZmIsFrameEnd(r)) return ZmError;  // a frame end inside a header: a bad header
        return r;
      }
      case Step::kCancel: {
        if (--cancelRun == 0) return ZCAN;
        int c = ZmReadByte(s, 1);
        if (c == ZmTimeout) {
          step = Step::kRaw;
        } else if (c == CAN) {
          if (--cancelRun == 0) return ZCAN;
          step = Step::kRaw;
        } else if (c == ZCRCW) {
          return ZmError;  // the tail of a data subpacket
        } else {
          step = Step::kGarbage;
        }
        break;
      }
      case Step::kGarbage:
        if (--garbageLeft == 0) {
          ReportStatus(s, kZmGarbageText);
          return ZmError;
        }
        step = Step::kStartOver;
        break;
    }
  }
}

int ZmReadDataSubpacket(Session& s, ZmState& z, uint8_t* buffer, uint16_t maxLength) {
  z.rxCount = 0;
  uint16_t count = 0;
  uint16_t crc = 0;
  // A streamed subpacket is read in batches: up to maxLength bytes and the frame end with its CRC.
  // The hint is renewed from the bytes still missing as the escapes use it up, and never says more
  // than can be coming: a sender waiting for our ZACK would wait out the difference.
  CommExpectBytes(s, maxLength + 4u);
  int c = ZmReadEscaped(s, z);
  for (;;) {
    if (!IsSpecial(c)) {
      if (count >= maxLength) {
        ReportSubpacketError(s, z, kZmTooLongText);
        return ZmError;
      }
      buffer[count++] = static_cast<uint8_t>(c);
      crc = ZmUpdateCrc16(static_cast<uint8_t>(c), crc);
      if ((count & 63) == 0) CommExpectBytes(s, maxLength - count + 4u);
      c = ZmReadEscaped(s, z);
      continue;
    }
    if (ZmIsFrameEnd(c)) {
      CommExpectBytes(s, 2);  // the CRC; nothing is known beyond it
      int end = c;
      crc = ZmUpdateCrc16(static_cast<uint8_t>(end & 0xFF), crc);
      int c1 = ZmReadEscaped(s, z);
      if (IsSpecial(c1)) {  // handled as if it had come in place of a data byte
        c = c1;
        continue;
      }
      crc = ZmUpdateCrc16(static_cast<uint8_t>(c1), crc);
      int c2 = ZmReadEscaped(s, z);
      if (IsSpecial(c2)) {
        c = c2;
        continue;
      }
      crc = ZmUpdateCrc16(static_cast<uint8_t>(c2), crc);
      if (crc != 0) {
        ReportSubpacketError(s, z, kZmBadCrcText);
        return ZmError;
      }
      z.rxCount = count;
      CommExpectBytes(s, 0);
      ReportStatus(s, "");
      return end;
    }
    if (c == ZmCancelSeen) {
      ReportStatus(s, kZmSenderCanceledText);
      return ZCAN;
    }
    if (c == ZmTimeout) {
      ReportSubpacketError(s, z, kZmTimeoutText);
      return ZmTimeout;
    }
    ReportSubpacketError(s, z, kZmBadSubpacketText);
    return ZmError;
  }
}

void ZmStorePosition(ZmState& z, uint32_t value) {
  for (int i = 0; i < 4; ++i) z.txHeader[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t ZmHeaderPosition(const uint8_t header[4]) {
  return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
         static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

}  // namespace tarsel
