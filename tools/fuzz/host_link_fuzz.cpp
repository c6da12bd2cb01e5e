// Fuzz target: what a host sends to the server. Frames through the incremental decoder (in pieces
// of fuzzer-chosen sizes), and file-information reply images through the decoder and the copy
// back into the server's buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/host_wire.h"

using namespace tarsel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: the piece size for feeding the decoder.
  size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  FrameDecoder d;
  HostFrame f;
  size_t at = 0;
  while (at < size && !d.Failed()) {
    size_t n = d.Feed(data + at, std::min(piece, size - at));
    at += n;
    while (d.Next(f) == FrameDecoder::kFrame) {
      if (f.payload.size() > kMaxFrameBody) __builtin_trap();
      // A reply payload is a file-information image: it must copy back within the buffers.
      char name[128], path[128];
      std::memset(name, 'n', sizeof name);
      std::memset(path, 'p', sizeof path);
      bool one = f.wParam & 1;
      if (CopyBackFileInfoImage(f.payload, name, sizeof name, path, sizeof path, one)) {
        if (!std::memchr(name, 0, sizeof name) || (!one && !std::memchr(path, 0, sizeof path))) __builtin_trap();
      }
      FileInfoImage img;
      if (DecodeFileInfoImage(f.payload, img) && img.name.size() >= img.nameCapacity + 1u) __builtin_trap();
    }
    if (n == 0) break;
  }
  return 0;
}
