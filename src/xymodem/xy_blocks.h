// XModem/YModem wire units shared by the receiver and the sender: control characters, the block
// layout, the two check methods, the YModem header text, and the one state record of a run.
//
// Block on the line:  SOH|STX  n  255-n  data[128|1024]  check (1 byte checksum | 2 bytes CRC, high first)
// Header (block 0):   name NUL "length mtime(octal) mode(octal) 0 0 0" NUL zeros... (128 data bytes)
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

namespace tarsel {

inline constexpr uint8_t kSoh = 0x01;
inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEot = 0x04;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kBs = 0x08;
inline constexpr uint8_t kNak = 0x15;
inline constexpr uint8_t kCan = 0x18;
inline constexpr uint8_t kSub = 0x1A;
inline constexpr uint8_t kStartCrc = 'C';
inline constexpr uint8_t kStartStreaming = 'G';

inline constexpr uint16_t kShortBlock = 128;
inline constexpr uint16_t kLongBlock = 1024;
inline constexpr uint16_t kSendNameSize = 192;
inline constexpr uint16_t kReceivePathSize = 128;

// Limits and waits both sides keep (milliseconds unless named otherwise).
inline constexpr int kXyAttempts = 10;            // tries at one block, sending or receiving
inline constexpr uint16_t kXyByteWaitMs = 1000;   // each byte after a block's first; a turn of a start-character wait
inline constexpr uint16_t kXyReplyWaitMs = 6000;  // sender: the answer to a block or to an EOT
inline constexpr int kXyEotTries = 6;             // sender: EOTs sent before "No ACK on EOT"
inline constexpr uint32_t kXyShortTailBytes = 896;  // sender: at most this many left, the rest goes in 128-byte blocks
inline constexpr uint16_t kXyPacingMs = 100;      // sender: the pause after each block; streaming's read for a cancel
inline constexpr int kXyShortWaitSeconds = 3;     // receiver: a header, and every 128th block (the first included)
inline constexpr int kXyBlockWaitSeconds = 5;     // receiver: every other block
inline constexpr uint16_t kXyShortWaitEvery = 128;
inline constexpr size_t kXyFileBufferSize = 64 * 1024;  // receiver: one file write per 64 blocks, not one per block

// The state of one XModem/YModem run, made by the entry and passed to every operation.
struct XyState {
  uint16_t xyUseCrc = 0;      // CRC instead of checksum, on both sides
  uint16_t xyStreaming = 0;   // YModem-G: no ACK per block; any error after the first block ends it
  uint16_t xyOneK = 0;        // sender: data blocks of 1,024 bytes
  uint16_t xyBatch = 0;       // sender: YModem header blocks
  uint16_t xyFirstBlock = 0;  // receiver: awaiting the first block (retries repeat the start character)
  uint8_t xyBlock[kLongBlock + 1] = {};  // data of the block; also the header text (one spare NUL)
  uint16_t xyBlockLength = 0;  // data bytes of the last block received, cut to what is still expected

  // Receiver.
  int32_t xyBytesRemaining = 0;
  std::FILE* xyReceiveFile = nullptr;
  std::unique_ptr<char[]> fileBuffer;  // the stream buffer of xyReceiveFile (kXyFileBufferSize)
  bool createOnFirstBlock = false;  // XModem: the file is announced and created when its first block is in
  bool remoteStarted = false;       // a good block has arrived in this call
  bool senderCanceled = false;      // two CAN in a row came from the sender
  bool startWaitSet = false;        // the host gave a start wait (--start-timeout=S): it replaces the ten quiet tries
  uint32_t startDeadline = 0;       // with startWaitSet: when the wait for the sender's first block ends

  // Sender.
  char xySendName[kSendNameSize] = {};
  char xySendPath[kSendNameSize] = {};
  std::FILE* xySendFile = nullptr;
  int startCharacter = 0;
};

// One CRC-16/XMODEM step (polynomial 0x1021, start 0): the byte's bits go in most significant first.
uint16_t XyUpdateCrc16(uint8_t byte, uint16_t crc);
// The CRC a sender puts on the line: the data, then two zero bytes, through XyUpdateCrc16.
uint16_t XyBlockCrc(const uint8_t* data, size_t n);
// The sum of the data bytes modulo 256.
uint8_t XyChecksum(const uint8_t* data, size_t n);

// Writes a whole block (start byte, number, complement, data, check) into out; returns its length.
// out must hold kLongBlock + 5 bytes.
size_t XyFrameBlock(const uint8_t* data, uint16_t number, uint16_t size, bool useCrc, uint8_t* out);

// The name a local path is announced under: the part after its last '\', '/' or ':' ('/' is a
// directory separator on this platform too).
const char* XyHeaderName(const char* path);

// Fills the 128 header bytes for a file: name, NUL, "%ld %lo %o 0 0 0", NUL, zeros. What does not
// fit into the 128 bytes is not sent (a name of 128 bytes or more leaves no room for the NUL).
void XyWriteHeader(uint8_t* block, const char* path, long length, unsigned long mtime, unsigned mode);

// What a received header announces. The name ends at the first NUL within the block's data bytes;
// an empty name ends a batch.
struct XyHeaderFields {
  bool endOfBatch = false;
  int32_t length = -1;        // -1: none announced (or one that does not fit a 32-bit signed count)
  unsigned long mtime = 0;    // 0: none
  int mode = -1;              // the permission mode, -1: none
};
// Reads the fields after the name with the "%ld%lo%o" rule (each optional, white space between).
XyHeaderFields XyParseHeader(const uint8_t* block, size_t dataLength);

}  // namespace tarsel
