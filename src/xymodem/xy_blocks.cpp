/*
 * Turns file data and file details into XModem/YModem wire bytes, and reads a received header
 * back. XyFrameBlock wraps data with its number and a check from XyBlockCrc or XyChecksum; the
 * block reader instead feeds XyUpdateCrc16 one byte at a time as data arrives. Nothing is kept
 * between calls: all results go into the caller's buffers or the return value.
 */
#include "xymodem/xy_blocks.h"

#include <climits>
#include <cstring>

#include "shell/crc16.h"

namespace tarsel {

uint16_t XyUpdateCrc16(uint8_t byte, uint16_t crc) { return Crc16ShiftIn(byte, crc); }

uint16_t XyBlockCrc(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = XyUpdateCrc16(data[i], crc);
  // The two zero bytes push the last data bits through the register, so a receiver that shifts in
  // the CRC itself instead ends at 0.
  crc = XyUpdateCrc16(0, crc);
  return XyUpdateCrc16(0, crc);
}

uint8_t XyChecksum(const uint8_t* data, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

size_t XyFrameBlock(const uint8_t* data, uint16_t number, uint16_t size, bool useCrc, uint8_t* out) {
  size_t k = 0;
  out[k++] = size == kLongBlock ? kStx : kSoh;
  out[k++] = static_cast<uint8_t>(number & 0xFF);
  // Only the low byte travels: block 260 goes out as 4 with complement 0xFB, and the two add up to
  // 255.
  out[k++] = static_cast<uint8_t>((0xFFFF - number) & 0xFF);
  std::memcpy(out + k, data, size);
  k += size;
  if (useCrc) {
    uint16_t crc = XyBlockCrc(data, size);
    out[k++] = static_cast<uint8_t>(crc >> 8);
    out[k++] = static_cast<uint8_t>(crc & 0xFF);
  } else {
    out[k++] = XyChecksum(data, size);
  }
  return k;
}

const char* XyHeaderName(const char* path) {
  const char* name = path;
  // A path that ends in a separator gives an empty name, which XyParseHeader takes for the end of
  // the batch.
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  return name;
}

void XyWriteHeader(uint8_t* block, const char* path, long length, unsigned long mtime, unsigned mode) {
  // Name, NUL, then the text with its own NUL; cut at the 128 data bytes.
  char text[kSendNameSize + 80];
  const char* name = XyHeaderName(path);
  size_t nameLen = strnlen(name, kSendNameSize);
  std::memcpy(text, name, nameLen);
  text[nameLen] = '\0';
  int n = std::snprintf(text + nameLen + 1, sizeof text - nameLen - 1, "%ld %lo %o 0 0 0", length, mtime, mode);
  size_t total = nameLen + 1 + (n > 0 ? static_cast<size_t>(n) : 0) + 1;
  if (total > sizeof text) total = sizeof text;
  std::memset(block, 0, kShortBlock);
  std::memcpy(block, text, total < kShortBlock ? total : kShortBlock);
}

XyHeaderFields XyParseHeader(const uint8_t* block, size_t dataLength) {
  XyHeaderFields f;
  if (dataLength > kLongBlock) dataLength = kLongBlock;
  const char* b = reinterpret_cast<const char*>(block);
  size_t nameLen = strnlen(b, dataLength);
  if (nameLen == 0) {
    f.endOfBatch = true;
    return f;
  }
  // No text follows the name, so the fields keep their "none" defaults; testing the bound first
  // also keeps the subtraction below from wrapping.
  if (nameLen + 1 >= dataLength || block[nameLen + 1] == 0) return f;
  // The text after the name, bounded by the block (a header need not end its text with a NUL).
  char text[kLongBlock + 1];
  size_t textLen = strnlen(b + nameLen + 1, dataLength - nameLen - 1);
  std::memcpy(text, b + nameLen + 1, textLen);
  text[textLen] = '\0';
  long length = 0;
  unsigned long mtime = 0;
  unsigned mode = 0;
  int got = std::sscanf(text, "%ld%lo%o", &length, &mtime, &mode);
  if (got >= 1 && length >= 0 && length <= INT32_MAX) f.length = static_cast<int32_t>(length);
  if (got >= 2) f.mtime = mtime;
  // The mask drops the file type bits: 100644 octal becomes 0644.
  if (got >= 3) f.mode = static_cast<int>(mode & 07777);
  return f;
}

}  // namespace tarsel
