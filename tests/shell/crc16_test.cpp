// The table form of the X/Y/ZModem CRC-16 step against its bit-by-bit definition.
#include "shell/crc16.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarsel {
namespace {

TEST(Crc16, TableStepEqualsBitSteps) {
  int mismatches = 0;
  for (uint32_t crc = 0; crc <= 0xFFFF; ++crc)
    for (uint32_t byte = 0; byte <= 0xFF; byte += (crc % 97 == 0 ? 1 : 51))  // every byte for some
      if (Crc16ShiftIn(static_cast<uint8_t>(byte), static_cast<uint16_t>(crc)) !=
          Crc16ShiftInBitwise(static_cast<uint8_t>(byte), static_cast<uint16_t>(crc)))
        ++mismatches;
  EXPECT_EQ(mismatches, 0);
  // CRC-16/XMODEM of "123456789" in this form: the text, then two zero bytes.
  uint16_t crc = 0;
  for (char c : std::string("123456789")) crc = Crc16ShiftIn(static_cast<uint8_t>(c), crc);
  EXPECT_EQ(Crc16ShiftIn(0, Crc16ShiftIn(0, crc)), 0x31C3);
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

// The plain form over a run (eight bytes a step, the rest one at a time) equals the shift-in form
// over the same bytes followed by the two zero bytes, after any prefix: the run's start value is
// the prefix's CRC. And a run over covered bytes plus their check bytes gives 0.
TEST(Crc16, RunsEqualTheBitSteps) {
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (size_t prefixLength : {0, 1, 7, 13}) {
    for (size_t runLength = 0; runLength <= 40; ++runLength) {
      std::vector<uint8_t> bytes(prefixLength + runLength);
      for (uint8_t& b : bytes) b = next();
      uint16_t bitwise = 0;
      for (uint8_t b : bytes) bitwise = Crc16ShiftInBitwise(b, bitwise);
      bitwise = Crc16ShiftInBitwise(0, Crc16ShiftInBitwise(0, bitwise));
      uint16_t prefix = 0;
      for (size_t i = 0; i < prefixLength; ++i) prefix = Crc16Step(prefix, bytes[i]);
      uint16_t run = Crc16Run(prefix, bytes.data() + prefixLength, runLength);
      ASSERT_EQ(run, bitwise) << prefixLength << " + " << runLength << " bytes";
      uint8_t check[2] = {static_cast<uint8_t>(run >> 8), static_cast<uint8_t>(run)};
      ASSERT_EQ(Crc16Run(run, check, 2), 0) << prefixLength << " + " << runLength << " bytes and their check";
    }
  }
  EXPECT_EQ(Crc16Run(0, reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);
}

}  // namespace
}  // namespace tarsel
