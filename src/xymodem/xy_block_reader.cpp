#include "xymodem/xy_block_reader.h"

#include "shell/serial_port.h"

namespace tarsel {
namespace {

// How long the byte after an EOT is awaited to tell the end of the file from a block whose
// start was lost.
constexpr uint16_t kEotQuietMs = 200;

constexpr XyRead Kind(XyBlockKind kind, bool partWay) { return XyRead{kind, 0, partWay}; }

}  // namespace

XyRead XyReadBlock(Session& s, XyState& x, uint8_t* buffer, uint16_t firstWaitMs, int last) {
  int c = CommGetByte(s, firstWaitMs);
  if (c < 0) return Kind(XyBlockKind::Timeout, false);  // the line was quiet
  if (c == kCan) return Kind(XyBlockKind::Can, false);
  if (c == kEot) {
    // A block whose SOH/STX was lost shows its block number first, and block 4 (and 260, ...)
    // reads as EOT; the rest of that block follows at once, starting with the complement 0xFB.
    // Taking it for the end would store a cut file as done, so only silence (the sender awaits
    // its ACK) or a second EOT makes it the end. A sender sends that second EOT at once when it
    // read a start character queued before its first one as a refusal; a block's number is
    // never followed by EOT, whose complement is 0xFB.
    int next = CommGetByte(s, kEotQuietMs);
    if (next < 0 || next == kEot) return Kind(XyBlockKind::Eot, false);
    return Kind(XyBlockKind::Noise, true);
  }
  if (c != kSoh && c != kStx) return Kind(XyBlockKind::Noise, true);

  x.xyBlockLength = c == kStx ? kLongBlock : kShortBlock;
  const size_t checkLength = x.xyUseCrc ? 2u : 1u;
  CommExpectBytes(s, 2u + x.xyBlockLength + checkLength);  // read the block in batches
  int n = CommGetByte(s, kXyByteWaitMs);
  int k = CommGetByte(s, kXyByteWaitMs);
  if (n + k != 255) return Kind(XyBlockKind::BadNumber, true);  // a timeout counts as -1

  uint8_t sum = 0;
  uint16_t crc = 0;
  for (uint16_t i = 0; i < x.xyBlockLength; ++i) {
    int d = CommGetByte(s, kXyByteWaitMs);
    if (d < 0) return Kind(XyBlockKind::Timeout, true);
    buffer[i] = static_cast<uint8_t>(d);
    sum = static_cast<uint8_t>(sum + d);
    crc = XyUpdateCrc16(static_cast<uint8_t>(d), crc);
  }
  if (x.xyUseCrc) {
    int hi = CommGetByte(s, kXyByteWaitMs);
    int lo = hi < 0 ? -1 : CommGetByte(s, kXyByteWaitMs);
    if (lo < 0) return Kind(XyBlockKind::Timeout, true);
    crc = XyUpdateCrc16(static_cast<uint8_t>(hi), crc);
    crc = XyUpdateCrc16(static_cast<uint8_t>(lo), crc);
    if (crc != 0) return Kind(XyBlockKind::BadCheck, false);
  } else {
    int check = CommGetByte(s, kXyByteWaitMs);
    if (check < 0) return Kind(XyBlockKind::Timeout, true);
    if (check != sum) return Kind(XyBlockKind::BadCheck, false);
  }
  return XyRead{n == last ? XyBlockKind::Duplicate : XyBlockKind::Block, static_cast<uint8_t>(n), false};
}

}  // namespace tarsel
