// The host-link wire format: frames on a stream socket, and the file-information memory image.
// docs/host-link.md describes the same format for people writing their own host.
//
//   frame   = length:u32 kind:u8 zero:u8 window:u16 message:u16 wparam:u16 lparam:u32 payload
//   length  = the byte count of everything after it (12 + payload), at most kMaxFrameBody
//   all integers little-endian
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

enum FrameKind : uint8_t { kFrameSend = 1, kFramePost = 2, kFrameReply = 3 };

inline constexpr size_t kFrameLengthSize = 4;
inline constexpr size_t kFrameHeaderSize = 1 + 1 + 2 + 2 + 2 + 4;  // kind, zero, window, message, wparam, lparam
static_assert(kFrameHeaderSize == 12);
inline constexpr size_t kMaxFrameBody = 64 * 1024;  // a longer frame breaks the link

// Window messages besides the transfer message.
inline constexpr uint16_t kWmEnable = 0x000A;
inline constexpr uint16_t kWmClose = 0x0010;
inline constexpr uint16_t kWmQuit = 0x0012;

inline void PutU16Le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32Le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16Le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32Le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// FNV-1a, 32 bits.
uint32_t Fnv1a32(std::string_view text);
// The number of a registered message name: 0xC000 | (FNV-1a-32(name) & 0x3FFF).
uint16_t RegisteredMessageNumber(std::string_view name);

struct HostFrame {
  uint8_t kind = kFramePost;
  uint16_t window = 0;
  uint16_t message = 0;
  uint16_t wParam = 0;
  uint32_t lParam = 0;
  std::vector<uint8_t> payload;
};

// Appends the encoded frame to `out`. Returns false (appending nothing) if the payload is too long.
[[nodiscard]] bool EncodeFrame(const HostFrame& f, std::vector<uint8_t>& out);

// Incremental decoder over a bounded buffer: feed bytes as they come, take whole frames out.
// The first malformed frame (bad kind, nonzero pad, length out of range) makes it fail for good.
class FrameDecoder {
 public:
  enum Result { kNeedMore, kFrame, kMalformed };
  // Room left for Feed; the buffer never holds more than one maximal frame plus its length.
  size_t Room() const { return kCapacity - buf_.size(); }
  // Appends up to Room() bytes; returns how many were taken.
  size_t Feed(const uint8_t* data, size_t n);
  Result Next(HostFrame& out);
  bool Failed() const { return failed_; }
  // Bytes taken but not yet returned as frames.
  size_t Buffered() const { return buf_.size(); }

 private:
  static constexpr size_t kCapacity = kFrameLengthSize + kMaxFrameBody;
  std::vector<uint8_t> buf_;
  bool failed_ = false;
};

// The memory image of a file-information exchange:
//   record(12) = 0x0201:u16 0x1234:u16 nameOffset:u16 0:u16 pathOffset:u16 0:u16
//   nameCapacity:u16 pathCapacity:u16 (0 when name and path are one buffer)
//   name buffer (nameCapacity bytes) path buffer (pathCapacity bytes)
inline constexpr uint16_t kFileInfoId1 = 0x0201;
inline constexpr uint16_t kFileInfoId2 = 0x1234;
inline constexpr size_t kFileInfoRecordSize = 12;
inline constexpr size_t kFileInfoImageHeader = kFileInfoRecordSize + 4;
// The 32-bit result of the host's reply to a receive-side exchange. 0: the engine opens the path as
// designed, an existing regular file included (ZModem appends and resumes, B+ keeps it for its
// resume scan, the others empty it), never through a symlink. Bit 1: the file must be created new;
// anything already at the path fails it. Bit 0 is what earlier hosts set to have an existing file
// opened, now the meaning of 0: it is accepted and changes nothing.
inline constexpr uint32_t kFileInfoOpenExisting = 1;
inline constexpr uint32_t kFileInfoMustBeNew = 2;

struct FileInfoImage {
  std::string name;        // text up to the first NUL of the name buffer
  std::string path;        // the same for the path buffer (equals name when shared)
  uint16_t nameCapacity = 0;
  uint16_t pathCapacity = 0;  // 0: one buffer serves as name and path
};

// Builds the image from two buffers (`path` may equal `name`: one buffer). Buffers are copied at full
// capacity, so the host sees exactly what the server holds.
std::vector<uint8_t> EncodeFileInfoImage(const char* name, uint16_t nameCapacity, const char* path,
                                         uint16_t pathCapacity, bool oneBuffer);
// Reads an image (either side). Returns false if it is malformed.
[[nodiscard]] bool DecodeFileInfoImage(const std::vector<uint8_t>& image, FileInfoImage& out);
// Copies the buffers of a reply image back into the server's buffers, each within its capacity and
// always NUL-terminated. Returns false (leaving the buffers as they were) if the image is malformed
// or does not match the capacities that were sent.
[[nodiscard]] bool CopyBackFileInfoImage(const std::vector<uint8_t>& image, char* name, uint16_t nameCapacity, char* path,
                           uint16_t pathCapacity, bool oneBuffer);
// Host side: writes new texts into an image received from the server, cut to the capacities; a
// null text leaves its buffer untouched (a receiving host rewrites only the path). In the one-buffer
// form the path, if given, wins. Returns false if the image is malformed.
[[nodiscard]] bool RewriteFileInfoImage(std::vector<uint8_t>& image, const std::string* name, const std::string* path);

}  // namespace tarsel
