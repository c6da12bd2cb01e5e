// The table form of the X/Y/ZModem CRC-16 step against its bit-by-bit definition.
#include "shell/crc16.h"

#include <gtest/gtest.h>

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
