// The receiver's lower layer: reads one unit from the line (a block, an EOT, a CAN, a stray byte
// or nothing) and says what it was. It reports nothing and sends nothing; the receiver's states
// decide what each kind means for them (XyReceiveBlock for the misses, the header and data waits
// for the rest).
#pragma once
#include <cstdint>

#include "shell/session.h"
#include "xymodem/xy_blocks.h"

namespace tarsel {

enum class XyBlockKind {
  Block,      // a good block whose number is not the one received last
  Duplicate,  // a good block with the number received last (the sender missed its ACK)
  Eot,        // EOT followed by silence or a second EOT: the end of the file
  Can,        // one CAN
  Timeout,    // nothing within the wait, or (partWay) a gap inside a block
  BadNumber,  // a block whose number and complement do not add up to 255
  BadCheck,   // a whole block whose CRC or checksum is wrong
  Noise,      // any other byte, or an EOT followed by one (the number of block 4, 260, ... whose start was lost)
};

struct XyRead {
  XyBlockKind kind = XyBlockKind::Timeout;
  uint8_t number = 0;    // Block, Duplicate: the block's number
  bool partWay = false;  // the read stopped inside what was arriving: the rest may still be on its way
};

// No block received yet (the header wait): no good block is a Duplicate.
inline constexpr int kXyNoBlock = -1;

// Reads one unit: its first byte within firstWaitMs, every byte of a block after it within
// kXyByteWaitMs. A block's data goes into buffer (xyBlockLength bytes) and is checked with the
// run's method; `last` is the number of the block received last, or kXyNoBlock.
XyRead XyReadBlock(Session& s, XyState& x, uint8_t* buffer, uint16_t firstWaitMs, int last);

}  // namespace tarsel
