// Fuzz target: the XModem/YModem block reader with its attempts, and the YModem header parser. The
// first byte picks the check (checksum or CRC), streaming and the first-block state; the rest
// arrives on the line. Every good block 0 is parsed as a header from a buffer of exactly the
// block's data length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_line.h"
#include "xymodem/xy_blocks.h"
#include "xymodem/xy_receiver.h"

using namespace tarsel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  fuzz::FuzzSession f(data + 1, size - 1);
  auto x = std::make_unique<XyState>();
  x->xyUseCrc = mode & 1;
  x->xyStreaming = (mode >> 1) & 1;
  x->xyFirstBlock = (mode >> 2) & 1;
  std::vector<uint8_t> block(kLongBlock);  // exactly the largest block: ASan sees any overrun
  int last = kXyNoBlock;                     // the number of the last good block, as the data wait keeps it
  for (int turn = 0; turn < 64; ++turn) {
    XyRead r = XyReceiveBlock(*f.s, *x, block.data(), 1, last);
    bool good = r.kind == XyBlockKind::Block || r.kind == XyBlockKind::Duplicate;
    if (good) {
      if ((r.kind == XyBlockKind::Duplicate) != (r.number == last)) __builtin_trap();
      if (x->xyBlockLength != kShortBlock && x->xyBlockLength != kLongBlock) __builtin_trap();
      if (x->xyFirstBlock) __builtin_trap();
      if (r.number == 0) {
        std::vector<uint8_t> header(block.begin(), block.begin() + x->xyBlockLength);
        XyHeaderFields h = XyParseHeader(header.data(), header.size());
        if (h.length < -1) __builtin_trap();
      }
      last = r.number;
    }
    if (f.line->Exhausted() && f.s->port.rxHead == f.s->port.rxTail) break;
  }
  return 0;
}
