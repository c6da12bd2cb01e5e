// CRC-16 with polynomial 0x1021 and start 0, in the form the X/Y/ZModem engines use: each byte's
// bits are shifted in at the bottom, most significant first, and the sender appends two zero
// bytes. One table step does the eight bit steps at once: the bits shifted out in those steps are
// the old top byte, and which multiples of the polynomial they fold in depends on nothing else,
// since a new bit needs fifteen steps to reach the top.
#pragma once
#include <array>
#include <cstddef>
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

namespace tarsel {

// The same CRC kept in its plain form, the register being the CRC of the bytes so far (the
// shift-in form's register after two more zero bytes), so that many bytes can go in one step:
// a run of bytes is taken eight at a time, each byte through the table of its distance from the
// run's end (slice-by-8). A reader that runs it over the covered bytes and the two check bytes
// as received gets 0 for a good check, as the shift-in form does.
inline constexpr std::array<std::array<uint16_t, 256>, 8> kCrc16Slices = [] {
  std::array<std::array<uint16_t, 256>, 8> t{};
  for (int v = 0; v < 256; ++v) {
    uint16_t c = static_cast<uint16_t>(v << 8);
    for (int bit = 0; bit < 8; ++bit) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[0][v] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (int v = 0; v < 256; ++v)
      t[k][v] = static_cast<uint16_t>((t[k - 1][v] << 8) ^ t[0][t[k - 1][v] >> 8]);
  return t;
}();

constexpr uint16_t Crc16Step(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCrc16Slices[0][(crc >> 8) ^ byte]);
}

inline uint16_t Crc16Run(uint16_t crc, const uint8_t* p, size_t n) {
  const auto& t = kCrc16Slices;
  for (; n >= 8; n -= 8, p += 8) {
    crc = static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; n > 0; --n) crc = Crc16Step(crc, *p++);
  return crc;
}

}  // namespace tarsel
