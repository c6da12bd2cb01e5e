// Fuzz target: the Kermit packet reader and the Send-Init parameter parser. The first byte picks
// the link's block check (1 or 3); the rest arrives on the line. A good "S" or "Y" packet's data is
// taken as the peer's parameters (then a packet goes out with them: padding, EOL), and a good "D"
// packet is decoded into a file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_line.h"
#include "kermit/kermit_link.h"

using namespace tarsel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  fuzz::FuzzSession f(data + 1, size - 1);
  auto k = std::make_unique<KermitState>();
  KermitResetLink(*f.s, *k);
  k->checkType = (mode & 1) ? 3 : 1;
  std::FILE* sink = std::fopen("/dev/null", "wb");
  std::vector<char> buffer(kKermitBufferSize);  // exactly the packet buffer: ASan sees any overrun
  for (int turn = 0; turn < 64; ++turn) {
    int16_t len = -1, seq = -1;
    int type = KermitReadPacket(*f.s, *k, len, seq, buffer.data(), 1000);
    if (type != 0) {
      // (SEQ is not range-checked by the reader: an out-of-range number matches no expected packet.)
      if (len < 0 || len > kKermitMaxData) __builtin_trap();
      if (buffer[static_cast<size_t>(len)] != '\0') __builtin_trap();
      if (type == 'S' || type == 'Y') {
        KermitTakeParams(*k, buffer.data(), len);
        if (k->peerMaxLen < 0 || k->peerMaxLen > 95) __builtin_trap();
        char params[kKermitBufferSize] = {};
        KermitPutParams(params);
        KermitSendPacket(*f.s, *k, 'Y', seq, kKermitParamCount, params);
      } else if (type == 'D' && sink) {
        k->kermitFile = sink;
        KermitEmptyData(*f.s, *k, buffer.data(), len);
        k->kermitFile = nullptr;
      }
    }
    if (f.line->Exhausted() && f.s->port.rxHead == f.s->port.rxTail) break;
  }
  if (sink) std::fclose(sink);
  return 0;
}
