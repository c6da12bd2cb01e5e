// The ZModem engine's frame layer: hex and CRC-16 binary headers, ZDLE escaping, data subpackets,
// the header hunt; and the one state record of a ZModem run (frame layer, receiver and sender).
//
// Principles of operation: the readers take their bytes from a ZmByteSource (the session's line in
// a run, a buffer in a table of cases) and return what they found as a kind, so every caller
// decides in one switch over all kinds. A frame type is a value of a header, never a result: a
// ZCAN header and the cancel sequence (five CAN) are told apart. Check values are CRC-16/XMODEM
// everywhere; CRC-32 is never offered or sent, and a CRC-32 header (ZBIN32) is read to its end and
// refused, so the next header is found normally. The layer reaches the line only through the
// serial port layer and reports problems only through ReportStatus; nothing here retries.
//
//   operation                 result
//   ZmReadByte(seconds)       0..255 or -1 (waits of any length, also beyond 65 s)
//   ZmReadEscaped             ZmChar: kByte, kFrameEnd (its character), kCancelSeen, kTimeout, kError
//   ZmReadHeaderChar          ZmChar: kByte (7-bit character), kTimeout
//   ZmReadHexByte             ZmChar: kByte, kError (not a lower-case hex digit), kTimeout
//   ZmReadHeader(hdr)         ZmHeader: kFrame (its type), kCancelled, kTimeout, kError
//   ZmReadDataSubpacket       ZmSubpacket: kCrcE..kCrcW (and rxCount), kCancelled, kTimeout, kError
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
inline constexpr uint8_t ESCCTL = 0x40;  // ZRINIT: the receiver needs every control character escaped
inline constexpr uint8_t TESCCTL = 0x40;

// Flag bytes of a header, as indices into the 4-byte arrays (positions are stored low byte first).
inline constexpr int ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3;
inline constexpr int ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0;

}  // namespace zm

// What the byte readers found; `value` holds the byte, or the frame-end character of kFrameEnd.
enum class ZmRead : uint8_t {
  kByte,
  kFrameEnd,    // ZDLE and 'h'..'k'
  kCancelSeen,  // ZDLE and four CAN: five in a row
  kTimeout,     // no byte within the wait (every wait once cancelled)
  kError,       // a bad escape, or not a lower-case hex digit
};
struct ZmChar {
  ZmRead kind;
  uint8_t value;
};

// What the header hunt found; `type` is the frame type of a kFrame (any value the remote sent).
enum class ZmHeaderKind : uint8_t {
  kFrame,
  kCancelled,  // five CAN, in the hunt or inside a header
  kTimeout,
  kError,      // bad header, bad CRC, a frame end inside a header, too much garbage, CRC-32
};
struct ZmHeader {
  ZmHeaderKind kind;
  uint8_t type;
};

// How a data subpacket ended: a good one by its frame end, or why it is not.
enum class ZmSubpacket : uint8_t {
  kCrcE,  // frame ends, a header follows
  kCrcG,  // frame goes on, no reply
  kCrcQ,  // frame goes on, ZACK expected
  kCrcW,  // frame ends, ZACK expected
  kCancelled,
  kTimeout,
  kError,  // bad CRC, bad escape, too long
};
constexpr bool ZmIsGood(ZmSubpacket r) {
  switch (r) {
    case ZmSubpacket::kCrcE: case ZmSubpacket::kCrcG: case ZmSubpacket::kCrcQ: case ZmSubpacket::kCrcW:
      return true;
    case ZmSubpacket::kCancelled: case ZmSubpacket::kTimeout: case ZmSubpacket::kError:
      return false;
  }
  return false;
}

// How one file of a batch ended, on either side.
enum class ZmFileEnd : uint8_t { kDone, kSkipped, kFailed };

// Whether the subpacket reader sends "errorCount++" directly before each error text it reports
// for a subpacket ("TIMEOUT", "Bad CRC", "Bad data subpacket", "Data subpacket too long"): on in
// the receiver's data phase, which counts each of them as an error.
enum class ZmErrorMarker : uint8_t { kOff, kOn };

// Fixed values of the layer.
inline constexpr uint16_t kZmRxTimeoutSeconds = 10;
inline constexpr uint16_t kZmDataNulCount = 20;
inline constexpr uint32_t kZmGarbageExtra = 1400;  // garbage tolerated beyond one per baud
inline constexpr uint16_t kZmMaxSubpacket = 1024;
// The longest data subpacket the receiver takes with the host's ZModem extensions: the 8 KiB of
// the protocol's 8K variant, which browser-terminal senders use for every subpacket.
inline constexpr uint16_t kZmMaxSubpacketLong = 8192;
inline constexpr uint16_t kZmAttentionMax = 32;
inline constexpr uint16_t kZmSubpacketPauseMs = 100;

// Status texts of the layer.
inline constexpr const char* kZmGarbageText = "Garbage count exceeded";
inline constexpr const char* kZmBadCrcText = "Bad CRC";
inline constexpr const char* kZmSenderCanceledText = "Sender Canceled";
inline constexpr const char* kZmTimeoutText = "TIMEOUT";
inline constexpr const char* kZmBadSubpacketText = "Bad data subpacket";
inline constexpr const char* kZmTooLongText = "Data subpacket too long";

// The state of one ZModem run. The entry makes it and passes it to every operation; only one of
// the receiver and the sender uses it in a run.
struct ZmState {
  // What the host switched on after the handle (ZmTakeOptions).
  // --zmodem-extensions: one ZRQINIT a session, subpackets up to kZmMaxSubpacketLong taken, a file
  // header only as long as its information, the start-up and file header asked for as often as
  // a noisy line needs.
  bool extensions = false;
  // --start-timeout=S: how long the first start-up waits for the remote side, 0 for ever; -1: the
  // host gave none, and the start-up has its fixed number of tries.
  int32_t startTimeoutS = -1;
  // The longest data subpacket the receiver takes: kZmMaxSubpacket, or kZmMaxSubpacketLong.
  uint16_t rxSubpacketMax = kZmMaxSubpacket;

  // Frame layer.
  uint8_t txHeader[4] = {};  // header bytes to send (callers always pass this)
  uint8_t rxHeader[4] = {};  // header bytes read (callers always pass this)
  uint16_t rxFrameType = 0;
  uint16_t rxFrameEncoding = 0;  // 'A', 'B' or 0x43 for the last header found; 0 while hunting
  int32_t rxPosition = 0;        // rxHeader as one value, low byte first
  uint16_t rxCount = 0;          // data bytes in the last good subpacket
  // Bytes the stream brings right after the subpacket being read, without a pause (0: none
  // known). The receiver sets it while a sender streams; the reader's read hints reach that far.
  uint32_t rxStreamAhead = 0;
  uint16_t escapeAllControls = 0;  // from ZSINIT: drop raw control characters, escape all of them
  uint16_t lastSentByte = 0;       // for the '@' CR rule
  uint16_t rxTimeoutSeconds = kZmRxTimeoutSeconds;
  uint16_t zdataNulCount = kZmDataNulCount;

  // Receiver.
  uint16_t initHeaderType = zm::ZRINIT;  // ZSKIP for one start-up attempt after a file failed to open
  char attention[kZmAttentionMax + 1] = {};
  uint8_t rxBuffer[kZmMaxSubpacketLong] = {};  // bounded by rxSubpacketMax in every data read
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
  int64_t txFileLength = 0;       // length of the file being sent
  int64_t confirmedPosition = 0;  // what the receiver has said it holds (ZRPOS, ZACK, ZRINIT at ZEOF)
  uint32_t lastAnswerTick = 0;    // when the receiver was last heard (a header read)

  // The open file's stream buffer (ZmUseFileBuffer). The engines close every file they open
  // before they return, so no file outlives the buffer.
  std::shared_ptr<char[]> fileBuffer;
};

// Reads the words after the handle that concern this engine into the state.
void ZmTakeOptions(const Session& s, ZmState& z);

// 64 KiB of stream buffer for a file just opened (the state's only open file): a file call per 64
// subpackets instead of one per four with the default 4 KiB.
inline constexpr size_t kZmFileBufferSize = 64 * 1024;
inline void ZmUseFileBuffer(ZmState& z, std::FILE* f) {
  if (!f || (z.rxFile && z.txFile)) return;
  if (!z.fileBuffer) z.fileBuffer = std::shared_ptr<char[]>(new char[kZmFileBufferSize]);
  std::setvbuf(f, z.fileBuffer.get(), _IOFBF, kZmFileBufferSize);
}

// Where the readers take their bytes from and send their status texts. In a run it is the
// session's line (ZmLineSource); a table of cases reads a buffer. The readers use nothing else.
struct ZmByteSource {
  // The line's queue, when the source is the line: a byte already queued is taken from it inline
  // (the one read per byte of a transfer), and readByte is called only to wait.
  SerialPort* queue = nullptr;
  void* context = nullptr;
  // A byte 0..255, or -1 when none came within the wait.
  int (*readByte)(void* context, uint32_t seconds) = nullptr;
  // How many bytes the reader knows are coming (0: unknown); the line batches its reads by it.
  void (*expectBytes)(void* context, uint32_t count) = nullptr;
  void (*reportStatus)(void* context, const char* text) = nullptr;
  uint32_t baudRate = 0;  // the port's rate: sets the garbage limit of the header hunt
};
ZmByteSource ZmLineSource(Session& s);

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
[[nodiscard]] ZmChar ZmReadEscaped(ZmByteSource& in, ZmState& z);
[[nodiscard]] ZmChar ZmReadHeaderChar(ZmByteSource& in, ZmState& z);
[[nodiscard]] ZmChar ZmReadHexByte(ZmByteSource& in, ZmState& z);
// Hunts for the next header and reads it into `header`; sets rxFrameType, rxFrameEncoding and
// rxPosition. A frame end (ZDLE 'h'..'k') inside a binary header body is a bad header: kError.
[[nodiscard]] ZmHeader ZmReadHeader(ZmByteSource& in, ZmState& z, uint8_t header[4]);
[[nodiscard]] ZmSubpacket ZmReadDataSubpacket(ZmByteSource& in, ZmState& z, uint8_t* buffer, uint16_t maxLength,
                                              ZmErrorMarker marker);
// The same two on the session's line.
[[nodiscard]] ZmHeader ZmReadHeader(Session& s, ZmState& z, uint8_t header[4]);
[[nodiscard]] ZmSubpacket ZmReadDataSubpacket(Session& s, ZmState& z, uint8_t* buffer, uint16_t maxLength,
                                              ZmErrorMarker marker);

// Positions in header bytes, low byte first.
void ZmStorePosition(ZmState& z, uint32_t value);
uint32_t ZmHeaderPosition(const uint8_t header[4]);

}  // namespace tarsel
