// The ZModem engine's frame layer: hex and CRC-16 binary headers, ZDLE escaping, data subpackets,
// the header hunt; and the one state record of a ZModem run (frame layer, receiver and sender).
//
// Principles of operation: every reader returns a byte or frame type (0..255) or one of the
// negative / above-255 result codes below. Check values are CRC-16/XMODEM everywhere; CRC-32 is
// never offered or sent, and a CRC-32 header (ZBIN32) is read to its end and refused, so the next
// header is found normally. The layer reaches the line only through the serial port layer and
// reports problems only through ReportStatus; nothing here retries.
//
//   operation                 result
//   ZmReadByte(seconds)       0..255 or ZmTimeout (waits of any length, also beyond 65 s)
//   ZmReadEscaped             0..255, ZmFrameEnd(c), ZmCancelSeen, ZmTimeout, ZmError
//   ZmReadHeaderChar          7-bit character or ZmTimeout
//   ZmReadHexByte             0..255, ZmError (not a lower-case hex digit), ZmTimeout
//   ZmReadHeader(hdr)         frame type, ZmError, ZmTimeout, ZCAN
//   ZmReadDataSubpacket       ZmFrameEnd(c) (and rxCount), ZmError, ZmTimeout, ZCAN
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

#include "shell/session.h"

namespace tarsel {

namespace zm {

// Control characters and frame bytes.
inline constexpr int ZPAD = 0x2A;    // '*' starts every header; 0xAA accepted too
inline constexpr int ZDLE = 0x18;    // escape prefix, the same value as CAN
inline constexpr int CAN = 0x18;
inline constexpr int ZBIN = 0x41;    // 'A': binary header, CRC-16
inline constexpr int ZHEX = 0x42;    // 'B': hex header, CRC-16
inline constexpr int ZBIN32 = 0x43;  // binary header with CRC-32: read and refused
inline constexpr int ZCRCE = 0x68;   // 'h': frame ends, a header follows
inline constexpr int ZCRCG = 0x69;   // 'i': frame goes on, no reply
inline constexpr int ZCRCQ = 0x6A;   // 'j': frame goes on, ZACK expected
inline constexpr int ZCRCW = 0x6B;   // 'k': frame ends, ZACK expected
inline constexpr int ZRUB0 = 0x6C;   // 'l' after ZDLE: 0x7F
inline constexpr int ZRUB1 = 0x6D;   // 'm' after ZDLE: 0xFF
inline constexpr int XON = 0x11;
inline constexpr int XOFF = 0x13;
inline constexpr int CR = 0x0D;
inline constexpr int LF = 0x0A;

// Frame types.
inline constexpr int ZRQINIT = 0;
inline constexpr int ZRINIT = 1;
inline constexpr int ZSINIT = 2;
inline constexpr int ZACK = 3;
inline constexpr int ZFILE = 4;
inline constexpr int ZSKIP = 5;
inline constexpr int ZNAK = 6;
inline constexpr int ZABORT = 7;
inline constexpr int ZFIN = 8;
inline constexpr int ZRPOS = 9;
inline constexpr int ZDATA = 10;
inline constexpr int ZEOF = 11;
inline constexpr int ZFERR = 12;
inline constexpr int ZCRC = 13;
inline constexpr int ZCHALLENGE = 14;
inline constexpr int ZCOMPL = 15;
inline constexpr int ZCAN = 16;
inline constexpr int ZFREECNT = 17;
inline constexpr int ZCOMMAND = 18;
inline constexpr int ZSTDERR = 19;

// ZRINIT capability bits (ZF0) and the ZSINIT flag that asks for all control characters escaped.
inline constexpr uint8_t CANFDX = 0x01;
inline constexpr uint8_t CANOVIO = 0x02;
inline constexpr uint8_t TESCCTL = 0x40;

// Flag bytes of a header, as indices into the 4-byte arrays (positions are stored low byte first).
inline constexpr int ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3;
inline constexpr int ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0;

}  // namespace zm

// Result codes of the readers.
inline constexpr int ZmError = -1;        // bad header, CRC, escape, too long, too much garbage
inline constexpr int ZmTimeout = -2;      // no byte within the wait (every wait once cancelled)
inline constexpr int ZmCancelSeen = 0x118;  // ZmReadEscaped: five CAN in a row
constexpr int ZmFrameEnd(int frameEndChar) { return 0x100 + frameEndChar; }
inline constexpr bool ZmIsFrameEnd(int r) { return r >= ZmFrameEnd(zm::ZCRCE) && r <= ZmFrameEnd(zm::ZCRCW); }

// Fixed values of the layer.
inline constexpr uint16_t kZmRxTimeoutSeconds = 10;
inline constexpr uint16_t kZmDataNulCount = 20;
inline constexpr uint32_t kZmGarbageExtra = 1400;  // garbage tolerated beyond one per baud
inline constexpr uint16_t kZmMaxSubpacket = 1024;
inline constexpr uint16_t kZmAttentionMax = 32;
inline constexpr uint16_t kZmSubpacketPauseMs = 100;

// Status texts of the layer.
inline constexpr const char* kZmGarbageText = "Garbage count exceeded";
inline constexpr const char* kZmBadCrcText = "Bad CRC";
inline constexpr const char* kZmSenderCanceledText = "Sender Canceled";
inline constexpr const char* kZmTimeoutText = "TIMEOUT";
inline constexpr const char* kZmBadSubpacketText = "Bad data subpacket";
inline constexpr const char* kZmTooLongText = "Data subpacket too long";
// The marker sent each time an engine counts an error, directly before the text naming it.
inline constexpr const char* kZmErrorCountText = "errorCount++";

// The state of one ZModem run. The entry makes it and passes it to every operation; only one of
// the receiver and the sender uses it in a run.
struct ZmState {
  // Frame layer.
  uint8_t txHeader[4] = {};  // header bytes to send (callers always pass this)
  uint8_t rxHeader[4] = {};  // header bytes read (callers always pass this)
  uint16_t rxFrameType = 0;
  uint16_t rxFrameEncoding = 0;  // 'A', 'B' or 0x43 for the last header found; 0 while hunting
  int32_t rxPosition = 0;        // rxHeader as one value, low byte first
  uint16_t rxCount = 0;          // data bytes in the last good subpacket
  uint16_t escapeAllControls = 0;  // from ZSINIT: drop raw control characters, escape all of them
  uint16_t lastSentByte = 0;       // for the '@' CR rule
  uint16_t rxTimeoutSeconds = kZmRxTimeoutSeconds;
  uint16_t zdataNulCount = kZmDataNulCount;
  // While set (the receiver's data phase), the subpacket reader sends "errorCount++" directly
  // before each error text it reports for a subpacket that the receiver counts as an error
  // ("TIMEOUT", "Bad CRC", "Bad data subpacket", "Data subpacket too long"), so the marker
  // precedes the text that names the error.
  bool markSubpacketErrors = false;

  // Receiver.
  uint16_t initHeaderType = zm::ZRINIT;  // ZSKIP for one start-up attempt after a file failed to open
  char attention[kZmAttentionMax + 1] = {};
  uint8_t rxBuffer[kZmMaxSubpacket] = {};
  uint16_t errorCounter = 0;  // ZCOMPL headers sent for ZCOMMAND (limit 20 a run)
  int32_t announcedSize = 0;
  FILE* rxFile = nullptr;
  int32_t fileBytes = 0;      // the file's length when opened plus everything written since
  int16_t retriesLeft = 0;

  // Sender.
  FILE* txFile = nullptr;
  uint8_t txBuffer[kZmMaxSubpacket] = {};
  int32_t txPosition = 0;
  int32_t syncPosition = -1;   // position named by the last resend request
  uint16_t windowSize = 8192;  // bytes between forced ZCRCW subpackets
  uint16_t windowCount = 0;    // carried over between frames and files
  uint16_t pollMs = 10;        // wait for one byte when polling the reverse channel
  // The last ZRINIT announced full duplex, I/O overlap and no buffer limit: a receiver that takes
  // a whole file as one stream.
  bool receiverStreams = false;

  // The open file's stream buffer (ZmUseFileBuffer). The engines close every file they open
  // before they return, so no file outlives the buffer.
  std::shared_ptr<char[]> fileBuffer;
};

// 64 KiB of stream buffer for a file just opened (the state's only open file): a file call per 64
// subpackets instead of one per four with the default 4 KiB.
inline constexpr size_t kZmFileBufferSize = 64 * 1024;
inline void ZmUseFileBuffer(ZmState& z, std::FILE* f) {
  if (!f || (z.rxFile && z.txFile)) return;
  if (!z.fileBuffer) z.fileBuffer = std::shared_ptr<char[]>(new char[kZmFileBufferSize]);
  std::setvbuf(f, z.fileBuffer.get(), _IOFBF, kZmFileBufferSize);
}

// Bytes and check values.
int ZmReadByte(Session& s, uint32_t seconds);
uint16_t ZmUpdateCrc16(uint8_t byte, uint16_t crc);
// The limit of the header hunt: one garbage byte per baud plus 1400, computed in 32 bits (a
// 16-bit count wraps above 64,135 baud).
uint32_t ZmGarbageLimit(uint32_t portBaudRate);

// Writers.
void ZmSendEscaped(Session& s, ZmState& z, uint8_t c);
void ZmSendHexByte(Session& s, uint8_t b);
void ZmSendHexHeader(Session& s, ZmState& z, int type, const uint8_t header[4]);
void ZmSendBinaryHeader(Session& s, ZmState& z, int type, const uint8_t header[4]);
void ZmSendDataSubpacket(Session& s, ZmState& z, const uint8_t* buffer, uint16_t length, int frameEnd);

// Readers.
int ZmReadEscaped(Session& s, ZmState& z);
int ZmReadHeaderChar(Session& s, ZmState& z);
int ZmReadHexByte(Session& s, ZmState& z);
// Hunts for the next header and reads it into `header`. A special result inside a binary header
// body that is a frame end (ZDLE 'h'..'k') counts as a bad header: ZmError.
int ZmReadHeader(Session& s, ZmState& z, uint8_t header[4]);
int ZmReadDataSubpacket(Session& s, ZmState& z, uint8_t* buffer, uint16_t maxLength);

// Positions in header bytes, low byte first.
void ZmStorePosition(ZmState& z, uint32_t value);
uint32_t ZmHeaderPosition(const uint8_t header[4]);

}  // namespace tarsel
