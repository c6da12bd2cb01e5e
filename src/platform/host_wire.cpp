/*
 * Turns host frames and file-information images into bytes and back. Outgoing frames are appended
 * to a caller's buffer; incoming bytes go through FrameDecoder, where Feed stores what fits and
 * Next takes out one whole frame at a time. The image functions that read or change an image first
 * pass it through ReadLayout, so the helpers that touch its buffers can rely on offsets and
 * capacities lying inside the vector.
 */
#include "platform/host_wire.h"

#include <algorithm>
#include <cstring>

namespace tarsel {

uint32_t Fnv1a32(std::string_view text) {
  uint32_t h = 2166136261u;
  // Unsigned bytes matter: a negative char would sign-extend and flip the upper bits of the hash.
  // The multiplication wraps modulo 2^32, as FNV-1a needs.
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint16_t RegisteredMessageNumber(std::string_view name) {
  // The result lies in 0xC000..0xFFFF. Only 14 bits of the hash survive, so two names can share a
  // number.
  return static_cast<uint16_t>(0xC000u | (Fnv1a32(name) & 0x3FFFu));
}

bool EncodeFrame(const HostFrame& f, std::vector<uint8_t>& out) {
  size_t body = kFrameHeaderSize + f.payload.size();
  if (body > kMaxFrameBody) return false;
  // Frames already in the buffer stay in front. A 4-byte payload gives body 16 and adds 20 bytes,
  // since the length field does not count itself.
  size_t at = out.size();
  out.resize(at + kFrameLengthSize + body);
  uint8_t* p = out.data() + at;
  PutU32Le(p, static_cast<uint32_t>(body));
  p[4] = f.kind;
  p[5] = 0;
  PutU16Le(p + 6, f.window);
  PutU16Le(p + 8, f.message);
  PutU16Le(p + 10, f.wParam);
  PutU32Le(p + 12, f.lParam);
  if (!f.payload.empty()) std::memcpy(p + 16, f.payload.data(), f.payload.size());
  return true;
}

size_t FrameDecoder::Feed(const uint8_t* data, size_t n) {
  n = std::min(n, Room());
  buf_.insert(buf_.end(), data, data + n);
  return n;
}

// Fills the output only once a whole frame has passed every check. Call it until it stops
// returning kFrame, because one Feed may bring several frames.
FrameDecoder::Result FrameDecoder::Next(HostFrame& out) {
  if (failed_) return kMalformed;
  if (buf_.size() < kFrameLengthSize) return kNeedMore;
  uint32_t body = GetU32Le(buf_.data());
  // Check the length before trusting it: it decides how much we wait for.
  if (body < kFrameHeaderSize || body > kMaxFrameBody) {
    failed_ = true;
    return kMalformed;
  }
  // A frame with no payload has body 12 and so needs 16 bytes here.
  if (buf_.size() < kFrameLengthSize + body) return kNeedMore;
  const uint8_t* p = buf_.data() + kFrameLengthSize;
  if (p[0] < kFrameSend || p[0] > kFrameReply || p[1] != 0) {
    failed_ = true;
    return kMalformed;
  }
  out.kind = p[0];
  out.window = GetU16Le(p + 2);
  out.message = GetU16Le(p + 4);
  out.wParam = GetU16Le(p + 6);
  out.lParam = GetU32Le(p + 8);
  out.payload.assign(p + kFrameHeaderSize, p + body);
  // Bytes of the next frame move to the front, so its length is again at offset 0.
  buf_.erase(buf_.begin(), buf_.begin() + kFrameLengthSize + body);
  return kFrame;
}

std::vector<uint8_t> EncodeFileInfoImage(const char* name, uint16_t nameCapacity, const char* path,
                                         uint16_t pathCapacity, bool oneBuffer) {
  // A path capacity of 0 is the mark by which ReadLayout recognises the one-buffer form.
  if (oneBuffer) pathCapacity = 0;
  std::vector<uint8_t> img(kFileInfoImageHeader + nameCapacity + pathCapacity, 0);
  uint16_t nameOff = kFileInfoImageHeader;
  // With capacities 16 and 32, the name starts at 16, the path at 32, and the image is 64 bytes
  // long.
  uint16_t pathOff = oneBuffer ? nameOff : static_cast<uint16_t>(nameOff + nameCapacity);
  PutU16Le(&img[0], kFileInfoId1);
  PutU16Le(&img[2], kFileInfoId2);
  PutU16Le(&img[4], nameOff);
  PutU16Le(&img[6], 0);
  PutU16Le(&img[8], pathOff);
  PutU16Le(&img[10], 0);
  PutU16Le(&img[12], nameCapacity);
  PutU16Le(&img[14], pathCapacity);
  // Copies the full capacity, not just the text, so the source must be readable for that many
  // bytes.
  if (nameCapacity) std::memcpy(&img[nameOff], name, nameCapacity);
  if (!oneBuffer && pathCapacity) std::memcpy(&img[pathOff], path, pathCapacity);
  return img;
}

namespace {

struct ImageLayout {
  uint16_t nameOff, pathOff, nameCap, pathCap;
  bool oneBuffer;
};

// Accepts only the layout EncodeFileInfoImage builds: name straight after the header, path
// straight after the name or sharing its offset, and no bytes left over.
bool ReadLayout(const std::vector<uint8_t>& img, ImageLayout& l) {
  if (img.size() < kFileInfoImageHeader) return false;
  if (GetU16Le(&img[0]) != kFileInfoId1 || GetU16Le(&img[2]) != kFileInfoId2) return false;
  if (GetU16Le(&img[6]) != 0 || GetU16Le(&img[10]) != 0) return false;
  l.nameOff = GetU16Le(&img[4]);
  l.pathOff = GetU16Le(&img[8]);
  l.nameCap = GetU16Le(&img[12]);
  l.pathCap = GetU16Le(&img[14]);
  l.oneBuffer = l.pathCap == 0;
  if (l.nameOff != kFileInfoImageHeader) return false;
  if (l.oneBuffer ? l.pathOff != l.nameOff : l.pathOff != l.nameOff + l.nameCap) return false;
  return img.size() == kFileInfoImageHeader + static_cast<size_t>(l.nameCap) + l.pathCap;
}

std::string TextIn(const std::vector<uint8_t>& img, size_t off, size_t cap) {
  const char* p = reinterpret_cast<const char*>(img.data() + off);
  // Text that fills its buffer without a NUL ends at the capacity.
  return std::string(p, strnlen(p, cap));
}

void CopyOut(const std::vector<uint8_t>& img, size_t off, char* dst, size_t cap) {
  // Without this, the terminator below would land at dst[-1].
  if (cap == 0) return;
  std::memcpy(dst, img.data() + off, cap);
  dst[cap - 1] = '\0';
}

void WriteText(std::vector<uint8_t>& img, size_t off, size_t cap, const std::string& text) {
  if (cap == 0) return;
  // One byte is kept for the NUL: capacity 8 holds at most 7 characters.
  size_t n = std::min(text.size(), cap - 1);
  // Clearing the whole buffer supplies the terminator and removes the tail of a longer old text.
  std::memset(img.data() + off, 0, cap);
  std::memcpy(img.data() + off, text.data(), n);
}

}  // namespace

bool DecodeFileInfoImage(const std::vector<uint8_t>& image, FileInfoImage& out) {
  ImageLayout l{};
  if (!ReadLayout(image, l)) return false;
  out.nameCapacity = l.nameCap;
  out.pathCapacity = l.pathCap;
  out.name = TextIn(image, l.nameOff, l.nameCap);
  out.path = l.oneBuffer ? out.name : TextIn(image, l.pathOff, l.pathCap);
  return true;
}

bool CopyBackFileInfoImage(const std::vector<uint8_t>& image, char* name, uint16_t nameCapacity, char* path,
                           uint16_t pathCapacity, bool oneBuffer) {
  ImageLayout l{};
  if (!ReadLayout(image, l)) return false;
  // Compared before either copy, so a mismatch changes neither buffer and no copy runs past the
  // server's capacities.
  if (l.nameCap != nameCapacity || l.oneBuffer != oneBuffer || (!oneBuffer && l.pathCap != pathCapacity)) return false;
  CopyOut(image, l.nameOff, name, nameCapacity);
  if (!oneBuffer) CopyOut(image, l.pathOff, path, pathCapacity);
  return true;
}

bool RewriteFileInfoImage(std::vector<uint8_t>& image, const std::string* name, const std::string* path) {
  ImageLayout l{};
  if (!ReadLayout(image, l)) return false;
  if (l.oneBuffer) {
    // Both texts would land in the same bytes, so just one is written.
    if (const std::string* t = path ? path : name) WriteText(image, l.nameOff, l.nameCap, *t);
  } else {
    if (name) WriteText(image, l.nameOff, l.nameCap, *name);
    if (path) WriteText(image, l.pathOff, l.pathCap, *path);
  }
  return true;
}

}  // namespace tarsel
