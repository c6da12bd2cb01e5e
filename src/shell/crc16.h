// CRC-16 with polynomial 0x1021 and start 0, in the form the X/Y/ZModem engines use: each byte's
// bits are shifted in at the bottom, most significant first, and the sender appends two zero
// bytes. One table step does the eight bit steps at once: the bits shifted out in those steps are
// the old top byte, and which multiples of the polynomial they fold in depends on nothing else,
// since a new bit needs fifteen steps to reach the top.
#pragma once
#include <array>
#include <cstdint>

namespace tarsel {

// One bit-by-bit step: the definition the table is made from.
constexpr uint16_t Crc16ShiftInBitwise(uint8_t byte, uint16_t crc) {
  for (int bit = 7; bit >= 0; --bit) {
    bool carry = (crc & 0x8000) != 0;
    crc = static_cast<uint16_t>((crc << 1) | ((byte >> bit) & 1));
    if (carry) crc ^= 0x1021;
  }
  return crc;
}

inline constexpr std::array<uint16_t, 256> kCrc16Fold = [] {
  std::array<uint16_t, 256> t{};
  for (int top = 0; top < 256; ++top) t[top] = Crc16ShiftInBitwise(0, static_cast<uint16_t>(top << 8));
  return t;
}();

constexpr uint16_t Crc16ShiftIn(uint8_t byte, uint16_t crc) {
  return static_cast<uint16_t>(((crc << 8) | byte) ^ kCrc16Fold[crc >> 8]);
}

}  // namespace tarsel
