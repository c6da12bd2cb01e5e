// The wire units: check values, block framing, header text written and read, 1K block sizing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xymodem/xy_blocks.h"
#include "xymodem/xy_sender.h"

namespace tarsel {
namespace {

// Table-driven CRC-16/XMODEM, as an independent second computation.
uint16_t TableCrc(const uint8_t* d, size_t n) {
  // The table is filled on the first call and kept for later ones. Entry i is what byte i leaves
  // after eight shifts with the polynomial 0x1021: for i = 1, 0x0100 reaches 0x8000 after seven
  // shifts, and the eighth drops the top bit and gives 0x1021.
  static uint16_t table[256];
  static bool made = false;
  if (!made) {
    for (int i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
      table[i] = c;
    }
    made = true;
  }
  uint16_t crc = 0;
  // The register's high byte XOR the data byte picks the entry. The shift is done in int, so the
  // cast has to drop the bits above 16.
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ d[i]) & 0xFF]);
  return crc;
}

TEST(XyBlocks, Crc16OfTheCheckStringAndAgreementWithATable) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(XyBlockCrc(check, 9), 0x31C3);  // the published check value of CRC-16/XMODEM
  EXPECT_EQ(TableCrc(check, 9), 0x31C3);
  uint8_t data[1024];
  uint32_t seed = 7;
  // The fixed seed makes every run use the same bytes. They come from bits 16 to 23 because the
  // low bits of such a generator repeat after short periods.
  for (auto& b : data) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  for (size_t n : {0u, 1u, 128u, 1000u, 1024u}) EXPECT_EQ(XyBlockCrc(data, n), TableCrc(data, n)) << n;
  // The receiver's rule: data then both CRC bytes give 0.
  uint16_t crc = XyBlockCrc(data, 128);
  // Starts from 0 like the block CRC and feeds one byte at a time. The high CRC byte must go in
  // first: each byte cancels the register's high byte, which leaves 0 at the end.
  uint16_t r = 0;
  for (int i = 0; i < 128; ++i) r = XyUpdateCrc16(data[i], r);
  r = XyUpdateCrc16(static_cast<uint8_t>(crc >> 8), r);
  r = XyUpdateCrc16(static_cast<uint8_t>(crc & 0xFF), r);
  EXPECT_EQ(r, 0);
}

TEST(XyBlocks, ChecksumIsTheSumModulo256) {
  // 255 + 2 + 128 + 128 = 513 = 0x201, so the sum wraps and only 0x01 remains.
  const uint8_t d[] = {0xFF, 0x02, 0x80, 0x80};
  EXPECT_EQ(XyChecksum(d, 4), 0x01);
  EXPECT_EQ(XyChecksum(d, 0), 0x00);
}

TEST(XyBlocks, FramingNumberComplementAndCheck) {
  uint8_t data[1024];
  std::memset(data, 'A', sizeof data);
  // The longest block is 3 + 1024 + 2 = 1029 bytes; the spare bytes keep the look at out[n] inside
  // the array.
  uint8_t out[1029 + 8];
  std::memset(out, 0xEE, sizeof out);
  struct Case {
    uint16_t number, size;
    bool crc;
    size_t length;
    uint8_t start, n, k;
  } cases[] = {
      {1, 128, false, 132, 0x01, 0x01, 0xFE},
      {255, 128, true, 133, 0x01, 0xFF, 0x00},
      {256, 128, true, 133, 0x01, 0x00, 0xFF},  // block 256 goes on the line as 0 / 255
      {257, 1024, true, 1029, 0x02, 0x01, 0xFE},
      {0, 128, true, 133, 0x01, 0x00, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // Refilled for each case, since a 1029-byte block would otherwise leave an 'A' at out[133] and
    // fail the guard check of the 133-byte block after it.
    std::memset(out, 0xEE, sizeof out);
    size_t n = XyFrameBlock(data, c.number, c.size, c.crc, out);
    EXPECT_EQ(n, c.length);
    EXPECT_EQ(out[0], c.start);
    EXPECT_EQ(out[1], c.n);
    EXPECT_EQ(out[2], c.k);
    if (c.crc) {
      uint16_t crc = TableCrc(data, c.size);  // the independent computation, high byte first
      EXPECT_EQ(out[n - 2], crc >> 8);
      EXPECT_EQ(out[n - 1], crc & 0xFF);
    } else {
      EXPECT_EQ(out[n - 1], 0x80);  // 128 x 0x41 = 0x2080
    }
    EXPECT_EQ(out[n], 0xEE);  // nothing written past the block
  }
}

TEST(XyBlocks, HeaderTextForAKnownFile) {
  // The literals are split after \0 because "\01234" would be read as the octal escape \012. The
  // explicit lengths keep the inner NUL and also count the literal's closing one: 10 + 1 + 29 + 1
  // = 41 for REPORT.TXT.
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"D:\\DATA\\REPORT.TXT", std::string("REPORT.TXT\0" "1234 13132027400 100644 0 0 0", 41)},
      {"A:NOTES.TXT", std::string("NOTES.TXT\0" "1234 13132027400 100644 0 0 0", 40)},
      {"/home/u/report.txt", std::string("report.txt\0" "1234 13132027400 100644 0 0 0", 41)},
      {"plain", std::string("plain\0" "1234 13132027400 100644 0 0 0", 36)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint8_t block[1025];
    std::memset(block, 0xEE, sizeof block);
    // The length is written in decimal, the time and mode in octal: 1500000000 becomes
    // 13132027400.
    XyWriteHeader(block, c.path, 1234, 1500000000ul, 0100644);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), c.expected.size()), c.expected);
    // The block was filled with 0xEE, so zeros here show that the header clears its own unused
    // bytes.
    for (size_t i = c.expected.size(); i < 128; ++i) ASSERT_EQ(block[i], 0) << i;
    EXPECT_EQ(block[128], 0xEE);  // the header is 128 bytes, no more
  }
  // A name too long for the block: the 128 bytes hold what fits, nothing beyond is touched.
  std::string longName(150, 'n');
  uint8_t block[1025];
  std::memset(block, 0xEE, sizeof block);
  XyWriteHeader(block, longName.c_str(), 1, 1, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 128), std::string(128, 'n'));
  EXPECT_EQ(block[128], 0xEE);
}

TEST(XyBlocks, HeaderParsing) {
  // A length of -1 means none was announced. A rejected length does not stop the parse: "-5 17"
  // still yields the time, octal 17 = 15.
  struct Case {
    const char* name;
    std::string bytes;
    bool end;
    int32_t length;
    unsigned long mtime;
  } cases[] = {
      {"all zeros ends the batch", std::string(8, '\0'), true, -1, 0},
      {"name only", std::string("a.bin\0", 6), false, -1, 0},
      {"length and zeros", std::string("a.bin\0" "1234 0 0", 14), false, 1234, 0},
      {"full lrzsz header", std::string("a.bin\0" "1000 13132027400 100644 0 1 1000", 38), false, 1000, 1500000000ul},
      {"tabs and newlines are white space", std::string("a\0" "7\t\n17", 7), false, 7, 017},
      {"negative length is none", std::string("a\0" "-5 17", 8), false, -1, 017},
      {"length past 32 bits is none", std::string("a\0" "99999999999 1", 15), false, -1, 1},
      {"garbage after the name", std::string("a\0" "xyz", 5), false, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t block[1025] = {};
    std::memcpy(block, c.bytes.data(), c.bytes.size());
    XyHeaderFields f = XyParseHeader(block, 128);
    EXPECT_EQ(f.endOfBatch, c.end);
    EXPECT_EQ(f.length, c.length);
    EXPECT_EQ(f.mtime, c.mtime);
  }
  // Text that runs to the block's end without a NUL is read only within the block.
  uint8_t block[1025];
  std::memset(block, '9', sizeof block);
  block[0] = 'a';
  block[1] = 0;
  block[2] = '1';
  block[3] = '2';
  block[4] = ' ';
  // From byte 5 on the array holds only '9', so no NUL follows the text; the length ends at the
  // space in byte 4.
  XyHeaderFields f = XyParseHeader(block, 128);
  EXPECT_EQ(f.length, 12);
}

TEST(XyBlocks, OneKBlockSizing) {
  // A rest of up to 896 bytes goes out as 128-byte blocks, a larger one as 1024. For 1900, 876
  // bytes remain after the first block and take seven short ones, while 1000 would need eight and
  // gets one long block.
  struct Case {
    uint32_t length;
    std::vector<uint16_t> blocks;
  } cases[] = {
      {1000, {1024}},
      {896, {128, 128, 128, 128, 128, 128, 128}},
      {1900, {1024, 128, 128, 128, 128, 128, 128, 128}},
      {1024, {1024}},
      {2048, {1024, 1024}},
      {1, {128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint16_t> got;
    uint16_t size = 1024;
    // Each size is passed back in as the previous one, and the step adds the size just chosen. The
    // count includes padding, so it may pass the length: 1000 ends at 1024.
    for (uint32_t sent = 0; sent < c.length; sent += size) {
      size = XyNextBlockSize(size, sent, c.length);
      got.push_back(size);
    }
    EXPECT_EQ(got, c.blocks);
  }
}

}  // namespace
}  // namespace tarsel
