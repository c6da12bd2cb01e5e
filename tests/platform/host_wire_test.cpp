// The host-link wire format, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host_wire.h"

namespace tarsel {
namespace {

// Pins the host link's bytes by comparing encoded output with literals and feeding hand-built
// input to the decoders. Frames pass through EncodeFrame and FrameDecoder; a file-information
// image is encoded, rewritten as a reply would be, and copied back into the caller's buffers. S
// turns bytes into a string whose comparison covers embedded zeros.
std::string S(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(HostWire, Fnv1aKnownAnswers) {
  // Reference values of the FNV-1a 32-bit hash.
  EXPECT_EQ(Fnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(Fnv1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xBF9CF968u);
  // The number every host uses for the transfer message (docs/host-link.md), fixed.
  EXPECT_EQ(RegisteredMessageNumber("TarselTransfer"), 0xDC4F);
  // Registered window messages start at 0xC000, clear of the fixed and private message numbers.
  EXPECT_GE(RegisteredMessageNumber("anything"), 0xC000);
}

TEST(HostWire, FrameLayout) {
  HostFrame f;
  f.kind = kFrameSend;
  f.window = 0x0504;
  f.message = 0xC1C2;
  f.wParam = 8;
  f.lParam = 0x11223344;
  f.payload = {'h', 'i', 0};
  std::vector<uint8_t> out = {0xAA};  // encoding appends
  ASSERT_TRUE(EncodeFrame(f, out));
  // After the 0xAA, the length 0x0F counts 12 header bytes and 3 of payload, but not its own four.
  // Multi-byte fields go low byte first. The explicit size 1 + 4 + 15 = 20 keeps the literal from
  // ending at its first zero.
  EXPECT_EQ(S(out), std::string("\xAA\x0F\x00\x00\x00\x01\x00\x04\x05\xC2\xC1\x08\x00\x44\x33\x22\x11hi\x00", 20));
}

TEST(HostWire, DecoderTakesSplitInputAndRejectsMalformedFrames) {
  HostFrame f;
  f.kind = kFramePost;
  f.message = kWmQuit;
  f.payload.assign(1000, 'x');
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(EncodeFrame(f, bytes));
  ASSERT_TRUE(EncodeFrame(f, bytes));
  FrameDecoder d;
  HostFrame got;
  int frames = 0;
  for (uint8_t b : bytes) {  // one byte at a time
    ASSERT_EQ(d.Feed(&b, 1), 1u);
    // A frame is complete only with the last of its 4 + 12 + 1000 bytes, so most calls find none.
    while (d.Next(got) == FrameDecoder::kFrame) {
      ++frames;
      EXPECT_EQ(got.message, kWmQuit);
      EXPECT_EQ(got.payload.size(), 1000u);
    }
  }
  EXPECT_EQ(frames, 2);

  struct Bad {
    const char* what;
    std::string bytes;
  };
  const Bad bad[] = {
      {"length below the header", std::string("\x0B\x00\x00\x00", 4) + std::string(11, '\0')},
      {"length over 64 KiB", std::string("\x01\x00\x01\x00", 4)},
      {"kind 0", std::string("\x0C\x00\x00\x00", 4) + std::string(12, '\0')},
      {"kind 4", std::string("\x0C\x00\x00\x00\x04", 5) + std::string(11, '\0')},
      {"nonzero pad", std::string("\x0C\x00\x00\x00\x02\x01", 6) + std::string(10, '\0')},
  };
  // A new decoder for each case, so that one failure cannot carry over into the next.
  for (const Bad& b : bad) {
    FrameDecoder bd;
    bd.Feed(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size());
    EXPECT_EQ(bd.Next(got), FrameDecoder::kMalformed) << b.what;
    EXPECT_TRUE(bd.Failed());
  }
  HostFrame big;
  // The payload alone is as large as a whole body may be, so the 12 header bytes put it over the
  // limit.
  big.payload.assign(kMaxFrameBody, 0);
  std::vector<uint8_t> none;
  EXPECT_FALSE(EncodeFrame(big, none));
  EXPECT_TRUE(none.empty());
}

TEST(HostWire, FileInfoImageRoundTrip) {
  char name[16] = "REPORT.TXT";
  char path[8] = "old";
  std::vector<uint8_t> img = EncodeFileInfoImage(name, sizeof name, path, sizeof path, false);
  ASSERT_EQ(img.size(), 16u + 16 + 8);
  // Bytes 4 and 8 hold the buffers' offsets from the image start, 16 and 16 + 16 = 32; the last
  // two fields are their capacities, 16 and 8.
  EXPECT_EQ(S(std::vector<uint8_t>(img.begin(), img.begin() + 16)),
            std::string("\x01\x02\x34\x12\x10\x00\x00\x00\x20\x00\x00\x00\x10\x00\x08\x00", 16));
  FileInfoImage fi;
  ASSERT_TRUE(DecodeFileInfoImage(img, fi));
  EXPECT_EQ(fi.name, "REPORT.TXT");
  EXPECT_EQ(fi.path, "old");
  std::string longPath = "a/very/long/path";
  ASSERT_TRUE(RewriteFileInfoImage(img, nullptr, &longPath));
  ASSERT_TRUE(CopyBackFileInfoImage(img, name, sizeof name, path, sizeof path, false));
  EXPECT_STREQ(name, "REPORT.TXT");
  EXPECT_STREQ(path, "a/very/");  // cut to its 8 bytes with the NUL

  // A reply whose capacities differ from what was sent is refused and changes nothing.
  std::vector<uint8_t> other = EncodeFileInfoImage(name, sizeof name, path, 4, false);
  EXPECT_FALSE(CopyBackFileInfoImage(other, name, sizeof name, path, sizeof path, false));
  std::vector<uint8_t> shortImg(img.begin(), img.end() - 1);
  EXPECT_FALSE(DecodeFileInfoImage(shortImg, fi));

  // With one shared buffer the path has capacity 0 and no space of its own, so a rewritten path
  // lands in the name's 12 bytes: 11 characters and the NUL.
  char one[12] = "X";
  std::vector<uint8_t> oneImg = EncodeFileInfoImage(one, sizeof one, one, sizeof one, true);
  EXPECT_EQ(GetU16Le(&oneImg[8]), GetU16Le(&oneImg[4])) << "one buffer: both pointers name it";
  EXPECT_EQ(GetU16Le(&oneImg[14]), 0);
  std::string p = "dir/FILE.BIN";
  ASSERT_TRUE(RewriteFileInfoImage(oneImg, nullptr, &p));
  ASSERT_TRUE(CopyBackFileInfoImage(oneImg, one, sizeof one, one, sizeof one, true));
  EXPECT_STREQ(one, "dir/FILE.BI");
}

}  // namespace
}  // namespace tarsel
