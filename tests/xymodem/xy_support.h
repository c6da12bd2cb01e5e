// Shared pieces of the XModem/YModem simulated-line tests: the engine table, variant names, the
// wire's control characters and framed blocks (temp dirs and files come from the harness).
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>

#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "shell/session.h"
#include "xymodem/xy_blocks.h"
#include "xymodem/xymodem_engines.h"

namespace tarsel::sim {

inline const EngineTable& XyTable() {
  static EngineTable t = [] {
    EngineTable e{};
    RegisterXyModemEngines(e);
    return e;
  }();
  return t;
}

inline const char* const kVariantNames[] = {"xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g"};

inline const std::string kC = "C", kG = "G", kAckS = "\x06", kNakS = "\x15", kEotS = "\x04", kCanS = "\x18";

// Block `number` as it goes on the wire: `data` padded with 0x1A to 128 or 1,024 bytes, CRC or checksum.
inline std::string Block(uint16_t number, const std::string& data, bool crc = true) {
  uint8_t d[1024];
  uint16_t size = data.size() > 128 ? 1024 : 128;
  std::fill(d, d + size, 0x1A);
  std::copy(data.begin(), data.end(), d);
  uint8_t out[1029];
  size_t n = XyFrameBlock(d, number, size, crc, out);
  return std::string(reinterpret_cast<char*>(out), n);
}
// A YModem header block: `text` padded with NULs to 128 bytes.
inline std::string Header(const std::string& text, bool crc = true) {
  std::string t = text;
  t.resize(128, '\0');
  return Block(0, t, crc);
}

}  // namespace tarsel::sim
