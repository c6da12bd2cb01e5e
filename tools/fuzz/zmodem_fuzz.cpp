// Fuzz target: the ZModem header hunt and the data subpacket reader. The first byte sets
// escapeAllControls (as a ZSINIT asking for it would), whether subpacket errors carry the error
// marker, how many subpackets follow a header and the largest subpacket taken; the rest arrives
// on the line.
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
  ZmErrorMarker marker = (mode & 2) != 0 ? ZmErrorMarker::kOn : ZmErrorMarker::kOff;
  int subpackets = (mode >> 2) & 7;
  std::vector<uint8_t> buffer(maxLength);  // exactly maxLength: ASan sees any overrun
  for (int turn = 0; turn < 32; ++turn) {
    uint8_t header[4];
    ZmHeader h = ZmReadHeader(*f.s, *z, header);
    bool dataFollows = false;
    switch (h.kind) {
      case ZmHeaderKind::kFrame:
        if (z->rxFrameType != h.type) __builtin_trap();  // the type read is the type returned
        dataFollows = h.type == zm::ZDATA || h.type == zm::ZFILE || h.type == zm::ZSINIT || h.type == zm::ZCOMMAND;
        break;
      case ZmHeaderKind::kCancelled:
      case ZmHeaderKind::kTimeout:
      case ZmHeaderKind::kError:
        break;
    }
    for (int i = 0; i < (dataFollows ? 8 : subpackets); ++i) {
      ZmSubpacket r = ZmReadDataSubpacket(*f.s, *z, buffer.data(), maxLength, marker);
      if (ZmIsGood(r) && z->rxCount > maxLength) __builtin_trap();
      if (r != ZmSubpacket::kCrcG && r != ZmSubpacket::kCrcQ) break;  // a frame end that ends the frame, or a failure
    }
    if (f.line->Exhausted() && f.s->port.rxHead == f.s->port.rxTail) break;
  }
  return 0;
}
