// Fuzz target: the ZModem header hunt and the data subpacket reader. The first byte sets
// escapeAllControls (as a ZSINIT asking for it would), how many subpackets follow a header and the
// largest subpacket taken; the rest arrives on the line.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_line.h"
#include "zmodem/zmodem_frames.h"

using namespace tarsel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t mode = data[0];
  uint16_t maxLength = static_cast<uint16_t>(1 + (data[1] * 4) % kZmMaxSubpacket);
  fuzz::FuzzSession f(data + 2, size - 2);
  auto z = std::make_unique<ZmState>();
  z->escapeAllControls = mode & 1;
  z->rxTimeoutSeconds = 1;
  z->markSubpacketErrors = (mode & 2) != 0;
  int subpackets = (mode >> 2) & 7;
  std::vector<uint8_t> buffer(maxLength);  // exactly maxLength: ASan sees any overrun
  for (int turn = 0; turn < 32; ++turn) {
    uint8_t header[4];
    int t = ZmReadHeader(*f.s, *z, header);
    if (!(t == ZmError || t == ZmTimeout || (t >= 0 && t <= 255))) __builtin_trap();
    bool dataFollows = t == zm::ZDATA || t == zm::ZFILE || t == zm::ZSINIT || t == zm::ZCOMMAND;
    for (int i = 0; i < (dataFollows ? 8 : subpackets); ++i) {
      int r = ZmReadDataSubpacket(*f.s, *z, buffer.data(), maxLength);
      if (ZmIsFrameEnd(r)) {
        if (z->rxCount > maxLength) __builtin_trap();
        if (r == ZmFrameEnd(zm::ZCRCE) || r == ZmFrameEnd(zm::ZCRCW)) break;
      } else if (r == ZmError || r == ZmTimeout || r == zm::ZCAN) {
        break;
      } else {
        __builtin_trap();
      }
    }
    if (f.line->Exhausted() && f.s->port.rxHead == f.s->port.rxTail) break;
  }
  return 0;
}
