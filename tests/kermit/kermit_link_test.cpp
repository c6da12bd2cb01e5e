// The Kermit packet layer, byte for byte: packets written and read, the type-1 and type-3 checks,
// the 0x01 restarts, data encoding and decoding, the Send-Init parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kermit/kermit_attributes.h"
#include "kermit/kermit_link.h"
#include "kermit/kermit_send.h"
#include "kermit_test_support.h"

namespace tarsel::sim {
namespace {

struct Packet {
  int type = -1;
  int16_t len = -1, seq = -1;
  std::string data;
};

// Feeds `bytes` to the reader and returns what it made of them.
Packet ReadOne(const std::string& bytes, uint32_t waitMs = kKermitPacketWaitMs, uint32_t* tookMs = nullptr,
               int16_t checkType = 1) {
  KermitRig r;
  Packet p;
  r.Run(
      [&](Session& s) {
        KermitState k;
        KermitResetLink(s, k);
        k.checkType = checkType;
        char buf[kKermitBufferSize];
        std::memset(buf, 0x55, sizeof buf);
        uint32_t t0 = r.world.NowMs();
        p.type = KermitReadPacket(s, k, p.len, p.seq, buf, waitMs);
        if (tookMs) *tookMs = r.world.NowMs() - t0;
        if (p.type) p.data.assign(buf, static_cast<size_t>(p.len));
      },
      [&] { r.peer.Send(bytes); });
  return p;
}

// What the writer puts on the line for one packet.
std::string Written(char type, int16_t seq, const std::string& data, int16_t padCount = 0, char eol = 13,
                    int16_t checkType = 1) {
  KermitRig r;
  std::string got;
  r.Run(
      [&](Session& s) {
        KermitState k;
        KermitResetLink(s, k);
        k.checkType = checkType;
        k.padCount = padCount;
        k.eolChar = eol;
        KermitSendPacket(s, k, type, seq, static_cast<int16_t>(data.size()), data.empty() ? nullptr : data.data());
      },
      [&] { got = r.peer.ReadUntilQuiet(2000); });
  return got;
}

TEST(KermitPacket, WrittenByteForByte) {
  struct Case {
    const char* name;
    std::string got, expected;
  };
  const Case cases[] = {
      // Worked by hand from the type-1 rule: LEN "#" for an empty field.
      {"empty ACK", Written('Y', 0, ""), std::string("\x01# Y>\r")},
      {"empty NAK seq 5", Written('N', 5, ""), std::string("\x01#%N8\r")},
      {"basic Send-Init", Written('S', 0, kBasicParams), std::string("\x01) S~* @-#W\r")},
      // Eight fields, LEN 0x2B: the sum 0x2B+0x20+0x53+0x7E+0x2A+0x20+0x40+0x2D+0x23+0x4E+0x33 is
      // 0x277, 0x77 in 8 bits, folded (0x77 + 1) & 63 = 0x38: the check is "X".
      {"our Send-Init", Written('S', 0, kOurParams), std::string("\x01+ S~* @-#N3X\r")},
      {"a Send-Init is type 1 on a type-3 link", Written('S', 0, kOurParams, 0, 13, 3),
       std::string("\x01+ S~* @-#N3X\r")},
      {"three NUL pads", Written('Y', 0, "", 3), std::string("\0\0\0\x01# Y>\r", 9)},
      {"EOL LF", Written('Y', 0, "", 0, 0x0A), std::string("\x01# Y>\n")},
      {"data with high bytes", Written('D', 63, "a\xC1#M"), Pkt('D', 63, "a\xC1#M")},
      // Type 3, worked by hand (see KermitPacket.Crc16): LEN "%" for an empty field, CRC 0xD6F1
      // sent as tochar(0xD) "-", tochar(0x1B) ";", tochar(0x31) "Q".
      {"type-3 empty ACK", Written('Y', 0, "", 0, 13, 3), std::string("\x01% Y-;Q\r")},
      {"type-3 data with high bytes", Written('D', 63, "a\xC1#M", 0, 13, 3), Pkt3('D', 63, "a\xC1#M")},
      {"type-3 with pads and LF", Written('N', 5, "", 2, 0x0A, 3), std::string(2, '\0') + Pkt3('N', 5, "", '\n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.got), Hex(c.expected));
  }
}

// The type-3 CRC by its definition: each byte is XORed into the low end of the 16-bit register
// (start 0), then eight times the register shifts right and, when the bit shifted out was 1, is
// XORed with 0x8408 (x^16 + x^12 + x^5 + 1, low bit first). For the empty type-3 ACK "% Y":
//   "%": 0x0025 -> 0x841A 0x420D 0xA50E 0x5287 0xAD4B 0xD2AD 0xED5E 0x76AF
//   " ": 0x768F -> 0xBF4F 0xDBAF 0xE9DF 0xF0E7 0xFC7B 0xFA35 0xF912 0x7C89
//   "Y": 0x7CD0 -> 0x3E68 0x1F34 0x0F9A 0x07CD 0x87EE 0x43F7 0xA5F3 0xD6F1
// The catalogue check value of this CRC (over "123456789") is 0x2189.
TEST(KermitPacket, Crc16) {
  auto crcOf = [](std::string_view bytes) {
    uint16_t crc = 0;
    for (unsigned char c : bytes) crc = KermitCrcStep(crc, c);
    return crc;
  };
  EXPECT_EQ(crcOf("%"), 0x76AF);
  EXPECT_EQ(crcOf("% "), 0x7C89);
  EXPECT_EQ(crcOf("% Y"), 0xD6F1);
  EXPECT_EQ(crcOf("123456789"), 0x2189);
  // The bitwise loop against the four-bits-at-a-time method of the test packets, on every byte
  // value and many lengths.
  const std::string data = AllByteValues(3000, 4);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{255}, size_t{256}, size_t{3000}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(crcOf(std::string_view(data).substr(0, n)), Crc16Nibbles(std::string_view(data).substr(0, n)));
  }
  for (size_t start = 0; start < 3000; start += 93)
    EXPECT_EQ(crcOf(std::string_view(data).substr(start, 94)), Crc16Nibbles(std::string_view(data).substr(start, 94)))
        << start;
}

TEST(KermitPacket, ReadRulesForMarksChecksAndRestarts) {
  const std::string good = Pkt('D', 5, "abc");
  const std::string body = good.substr(1);  // LEN SEQ TYPE a b c CHECK CR
  auto withMarkAt = [&](size_t pos) { return "\x01" + body.substr(0, pos) + "\x01" + body; };
  std::string badCheck = good;
  badCheck[7] = static_cast<char>(badCheck[7] ^ 0x01);
  struct Case {
    const char* name;
    std::string bytes;
    int type;
    std::string data;
  };
  const Case cases[] = {
      {"good packet", good, 'D', "abc"},
      {"noise before the mark", "kermit -ir\r\x7F\x81" + body, 'D', "abc"},
      {"0x81 is a mark while hunting", "\x81" + body, 'D', "abc"},
      {"0x81 inside a packet is data", Pkt('D', 1, "a\x81z"), 'D', "a\x81z"},
      {"wrong check", badCheck, 0, ""},
      {"0x01 as LEN restarts", withMarkAt(0), 'D', "abc"},
      {"0x01 as SEQ restarts", withMarkAt(1), 'D', "abc"},
      {"0x01 as TYPE restarts", withMarkAt(2), 'D', "abc"},
      {"0x01 as first data restarts", withMarkAt(3), 'D', "abc"},
      {"0x01 as last data restarts", withMarkAt(5), 'D', "abc"},
      {"0x01 as end byte restarts", "\x01" + body.substr(0, 7) + "\x01" + body, 'D', "abc"},
      // In the CHECK position 0x01 is the check character (and wrong): no restart.
      {"0x01 as CHECK is a check", "\x01" + body.substr(0, 6) + "\x01\r" + body, 0, ""},
      {"any end byte", good.substr(0, good.size() - 1) + "\x7F", 'D', "abc"},
      {"empty field", Pkt('Y', 0, ""), 'Y', ""},
      {"LEN below 0x23 is bad", std::string("\x01\x22 D") + body, 0, ""},
      {"LEN with high bit is bad", std::string("\x01\xA3 Y>\r"), 0, ""},
      {"largest LEN, 92 characters", Pkt('D', 0, std::string(92, 'x')), 'D', std::string(92, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = ReadOne(c.bytes);
    EXPECT_EQ(p.type, c.type);
    if (c.type) {
      EXPECT_EQ(p.data, c.data);
      EXPECT_EQ(p.len, static_cast<int16_t>(c.data.size()));
    }
  }
  EXPECT_EQ(ReadOne(good).seq, 5);
}

TEST(KermitPacket, ReadWithTheType3Check) {
  const std::string good = Pkt3('D', 5, "abc");  // SOH LEN SEQ TYPE a b c C1 C2 C3 CR
  auto damaged = [&](size_t pos, int x) {
    std::string d = good;
    d[pos] = static_cast<char>(d[pos] ^ x);
    return d;
  };
  // A damaged data byte that the 6-bit check misses: "a" (0x61) raised by 63 to 0xA0 leaves the
  // folded sum unchanged. The fixture shows it: as a type-1 packet it passes.
  std::string missedByType1 = Pkt('D', 5, "abc");
  missedByType1[4] = '\xA0';
  ASSERT_EQ(ReadOne(missedByType1).type, 'D') << "the 6-bit check misses this damage";
  std::string missedAsType3 = good;
  missedAsType3[4] = '\xA0';
  struct Case {
    const char* name;
    std::string bytes;
    int type;
    std::string data;
  };
  const Case cases[] = {
      {"good packet", good, 'D', "abc"},
      {"empty field, LEN %", Pkt3('Y', 0, ""), 'Y', ""},
      {"first check character wrong", damaged(7, 0x01), 0, ""},
      {"second check character wrong", damaged(8, 0x20), 0, ""},
      {"third check character wrong", damaged(9, 0x04), 0, ""},
      {"the damage the 6-bit check misses", missedAsType3, 0, ""},
      {"a type-1 packet on a type-3 link", Pkt('D', 5, "abc"), 0, ""},
      {"a Send-Init is read with type 1", Pkt('S', 0, kOurParams), 'S', kOurParams},
      {"a type-3 Send-Init is bad", Pkt3('S', 0, kOurParams), 0, ""},
      {"LEN $ leaves no room for the check", std::string("\x01$ Y-;Q\r"), 0, ""},
      {"0x01 as a check character is a check", "\x01" + good.substr(1, 7) + "\x01" + good.substr(9) + good, 0, ""},
      {"0x01 as end byte restarts", "\x01" + good.substr(1, 9) + "\x01" + good.substr(1), 'D', "abc"},
      {"largest LEN, 90 characters", Pkt3('D', 0, std::string(90, 'x')), 'D', std::string(90, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = ReadOne(c.bytes, kKermitPacketWaitMs, nullptr, 3);
    EXPECT_EQ(p.type, c.type);
    if (c.type) {
      EXPECT_EQ(p.data, c.data);
      EXPECT_EQ(p.len, static_cast<int16_t>(c.data.size()));
    }
  }
}

TEST(KermitPacket, MissingBytesCountAsFFAndAMissingEndByteCostsOneSecond) {
  const std::string good = Pkt('D', 2, "ok");
  uint32_t took = 0;
  Packet p = ReadOne(good.substr(0, good.size() - 1), kKermitPacketWaitMs, &took);
  EXPECT_EQ(p.type, 'D');
  EXPECT_EQ(p.data, "ok");
  EXPECT_EQ(took, 1000u);

  // A data byte that never comes is stored as 0xFF: the check sent for "ab\xFF" then matches.
  std::string withFF = Pkt('D', 0, "ab\xFF");
  KermitRig r;
  Packet q;
  r.Run(
      [&](Session& s) {
        KermitState k;
        KermitResetLink(s, k);
        char buf[kKermitBufferSize];
        q.type = KermitReadPacket(s, k, q.len, q.seq, buf, kKermitPacketWaitMs);
        q.data.assign(buf, static_cast<size_t>(std::max<int16_t>(q.len, 0)));
      },
      [&] {
        r.peer.Send(withFF.substr(0, 6));  // SOH LEN SEQ TYPE a b
        r.peer.Sleep(1500);
        r.peer.Send(withFF.substr(7));  // CHECK CR
      });
  EXPECT_EQ(q.type, 'D');
  EXPECT_EQ(q.data, "ab\xFF");
}

TEST(KermitPacket, ReadEndsOnCancelAndOnThePacketWait) {
  uint32_t took = 0;
  EXPECT_EQ(ReadOne("", 10000, &took).type, 0);
  EXPECT_EQ(took, 10000u);

  // No limit: only Cancel ends the hunt, also in the middle of a packet.
  for (bool midPacket : {false, true}) {
    SCOPED_TRACE(midPacket ? "mid-packet" : "hunting");
    KermitRig r;
    r.station.view.CancelAt(30000);
    int type = -1;
    uint32_t at = 0;
    r.Run(
        [&](Session& s) {
          KermitState k;
          KermitResetLink(s, k);
          char buf[kKermitBufferSize];
          int16_t len, seq;
          type = KermitReadPacket(s, k, len, seq, buf, kKermitWaitForever);
          at = r.world.NowMs();
        },
        [&] {
          if (midPacket) r.peer.Send(Pkt('D', 0, std::string(50, 'x')).substr(0, 10));
        });
    EXPECT_EQ(type, 0);
    EXPECT_EQ(at, 30000u);
  }
}

// Encodes `file` with the peer's MAXL and returns the fields, one per entry.
std::vector<std::string> Fields(const std::string& file, int16_t peerMaxLen, bool sevenBit = false,
                                int16_t* last = nullptr, int16_t checkType = 1) {
  KermitRig r;
  std::vector<std::string> fields;
  r.Run([&](Session& s) {
    KermitState k;
    KermitResetLink(s, k);
    k.checkType = checkType;
    k.peerMaxLen = peerMaxLen;
    k.lineIs7Bit = sevenBit;
    std::string copy = file;
    k.kermitFile = copy.empty() ? std::fopen("/dev/null", "rb") : fmemopen(copy.data(), copy.size(), "rb");
    char buf[kKermitBufferSize];
    int16_t n;
    while ((n = KermitFillData(s, k, buf)) > 0) fields.emplace_back(buf, static_cast<size_t>(n));
    if (last) *last = n;
    std::fclose(k.kermitFile);
  });
  return fields;
}

// Decodes one field and returns the bytes written.
std::string Decoded(const std::string& field) {
  KermitRig r;
  std::string out;
  r.Run([&](Session& s) {
    KermitState k;
    KermitResetLink(s, k);
    char* mem = nullptr;
    size_t size = 0;
    k.kermitFile = open_memstream(&mem, &size);
    char buf[kKermitBufferSize] = {};
    std::memcpy(buf, field.data(), field.size());
    EXPECT_EQ(KermitEmptyData(s, k, buf, static_cast<int16_t>(field.size())), 0);
    std::fclose(k.kermitFile);
    out.assign(mem, size);
    free(mem);
  });
  return out;
}

TEST(KermitData, PrefixExamplesBothWays) {
  struct Case {
    int byte;
    std::string encoded;
  };
  const Case cases[] = {{0x0D, "#M"},     {0x8D, "#\xCD"}, {0x7F, "#?"},  {0xFF, "#\xBF"}, {0x23, "##"},
                        {0xA3, "#\xA3"},  {0x41, "A"},     {0x00, "#@"},  {0x9F, "#\xDF"}, {0xA0, "\xA0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    std::string file(1, static_cast<char>(c.byte));
    EXPECT_EQ(Fields(file, 94), std::vector<std::string>{c.encoded});
    EXPECT_EQ(Hex(Decoded(c.encoded)), Hex(file));
  }
  EXPECT_EQ(Hex(Decoded("A#")), Hex("A@")) << "a trailing prefix decodes with the NUL";
}

TEST(KermitData, FieldSizesFollowThePeersMaxl) {
  int16_t last = 0;
  EXPECT_EQ(Fields("", 94, false, &last).size(), 0u);
  EXPECT_EQ(last, kKermitEndOfFile);

  std::vector<std::string> f = Fields(std::string(200, 'A'), 94);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].size(), 86u);
  EXPECT_EQ(f[2].size(), 200u - 2 * 86);
  // A pair that starts at 85 characters ends the field at 87, the most a field holds.
  EXPECT_EQ(Fields(std::string(85, 'A') + "\r" + "B", 94)[0].size(), 87u);
  // MAXL 9 or less: one file byte per field.
  for (int16_t maxl : {9, 5, 0}) {
    SCOPED_TRACE(maxl);
    EXPECT_EQ(Fields("AB\x01#", maxl), (std::vector<std::string>{"A", "B", "#A", "##"}));
  }

  // The type-3 check takes two more characters of the packet: 85 at most (LEN 90) at MAXL 94.
  f = Fields(std::string(200, 'A'), 94, false, nullptr, 3);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].size(), 84u);
  EXPECT_EQ(f[2].size(), 200u - 2 * 84);
  EXPECT_EQ(Fields(std::string(83, 'A') + "\r" + "B", 94, false, nullptr, 3)[0].size(), 85u);
  EXPECT_EQ(Fields(std::string(85, 'A') + "\r" + "B", 12, false, nullptr, 3)[0].size(), 2u);
  for (int16_t maxl : {11, 9, 0}) {
    SCOPED_TRACE(maxl);
    EXPECT_EQ(Fields("AB\x01#", maxl, false, nullptr, 3), (std::vector<std::string>{"A", "B", "#A", "##"}));
  }
}

TEST(KermitData, EveryByteValueRoundTripsAndSevenBitLinesRefuseHighBytes) {
  std::string file = AllByteValues(3000, 7);
  std::string back;
  for (const std::string& field : Fields(file, 94)) {
    for (unsigned char c : field) EXPECT_NE(c & 0x7F, 0x01) << "no raw SOH inside a data field";
    back += Decoded(field);
  }
  EXPECT_EQ(back, file);

  int16_t last = 0;
  EXPECT_EQ(Fields("plain text\r\n", 94, true, &last).size(), 1u);
  EXPECT_EQ(last, kKermitEndOfFile);
  Fields("text \xC3\xA9", 94, true, &last);
  EXPECT_EQ(last, kKermitNeeds8Bit);
}

TEST(KermitParams, PutAndTake) {
  char buf[10] = {};
  KermitPutParams(buf);
  EXPECT_EQ(std::string(buf, sizeof buf), kOurParams + std::string(2, '\0'));
  KermitPutParams(buf, '1');
  EXPECT_EQ(std::string(buf, 8), kBasicParams + "N1");

  struct Case {
    const char* name;
    std::string params;
    int16_t maxLen, padCount;
    char padChar, eol, prefix, chkt;
  };
  const Case cases[] = {
      {"ours", kOurParams, 94, 0, 0, 13, '#', '3'},
      // gkermit's Send-Init data field: CHKT "3"; the extended fields after the eighth are ignored.
      {"gkermit", "~' @-#Y3~*!J*0+++J\"U1@O", 94, 0, 0, 13, '#', '3'},
      // C-Kermit's with "set block-check 1".
      {"C-Kermit basic", "~/ @-#Y1 2! ~0___B\"U1A<", 94, 0, 0, 13, '#', '1'},
      {"seven fields", "~* @-#Y", 94, 0, 0, 13, '#', '1'},
      {"padding and LF", "S*#@*&", 51, 3, 0, 10, '&', '1'},
      {"two fields", "~*", 94, 0, 0, 13, '#', '1'},
      {"none", "", 80, 0, 0, 13, '#', '1'},
      {"high-bit MAXL", "\xFE* @-#", 0, 0, 0, 13, '#', '1'},
      {"QCTL !", "~* @-!", 94, 0, 0, 13, '!', '1'},
      {"QCTL a letter", "~* @-A", 94, 0, 0, 13, '#', '1'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KermitState k;
    k.padChar = 'x';
    k.eolChar = 'x';
    k.ctlPrefix = 'x';
    k.peerCheckType = 'x';
    KermitTakeParams(k, c.params.data(), static_cast<int16_t>(c.params.size()));
    EXPECT_EQ(k.peerMaxLen, c.maxLen);
    EXPECT_EQ(k.padCount, c.padCount);
    EXPECT_EQ(k.padChar, c.padChar);
    EXPECT_EQ(k.eolChar, c.eol);
    EXPECT_EQ(k.ctlPrefix, c.prefix);
    EXPECT_EQ(k.peerCheckType, c.chkt);
    EXPECT_EQ(k.checkType, 1) << "taking the parameters does not switch the check";
  }
}

// Long packets (agreed with the extensions) and the type-2 check, read and written. The reader
// takes a long packet only when long packets were agreed, checks its header before it trusts the
// length, and never takes more than its buffer holds: LENX1 above "~" is more than 9024.
TEST(KermitPacket, LongPacketsAndTheType2Check) {
  struct Case {
    const char* name;
    std::string bytes;
    bool agreed;
    int16_t checkType;
    int type;
    size_t dataLength;
  };
  std::string badHeader = PktLong('D', 1, "abc", 3);
  badHeader[6] ^= 0x01;
  std::string tooLong = PktLong('D', 1, std::string(9021, 'z'), 3);
  tooLong[4] = 0x7F;  // LENX1 95: 9025 and more
  const Case cases[] = {
      {"empty long packet", PktLong('Y', 4, "", 3), true, 3, 'Y', 0},
      {"long form of a short field", PktLong('D', 9, std::string(10, 'a'), 1), true, 1, 'D', 10},
      {"LENX 9024, the largest, type 3", PktLong('D', 63, std::string(9021, 'b'), 3), true, 3, 'D', 9021},
      {"LENX 9024, type 1", PktLong('D', 63, std::string(9023, 'b'), 1), true, 1, 'D', 9023},
      {"LENX 95 * 5 + 0", PktLong('D', 2, std::string(475 - 2, 'c'), 2), true, 2, 'D', 473},
      {"LENX1 above the largest", tooLong, true, 3, 0, 0},
      {"damaged header check", badHeader, true, 3, 0, 0},
      {"long packet not agreed", PktLong('D', 1, "abc", 1), false, 1, 0, 0},
      {"type 2, basic form", PktN('D', 7, "hello", 2), false, 2, 'D', 5},
      {"type 2, largest basic", PktN('D', 7, std::string(91, 'h'), 2), false, 2, 'D', 91},
      {"type 1 packet on a type-2 link", PktN('D', 7, "hello", 1), false, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KermitRig r;
    int type = -1;
    int16_t len = -1, seq = -1;
    std::string data;
    r.Run(
        [&](Session& s) {
          KermitState k;
          KermitResetLink(s, k);
          k.checkType = c.checkType;
          k.longPackets = c.agreed;
          std::vector<char> buf(kKermitLongBufferSize);
          type = KermitReadPacket(s, k, len, seq, buf.data(), kKermitPacketWaitMs, buf.size());
          if (type > 0) data.assign(buf.data(), static_cast<size_t>(len));
        },
        [&] { r.peer.Send(c.bytes); });
    EXPECT_EQ(type, c.type);
    if (c.type) {
      EXPECT_EQ(data.size(), c.dataLength);
    }
  }
  // The writer takes the long form only when the basic LEN cannot carry the packet.
  struct Write {
    int16_t checkType;
    size_t n;
    bool asLong;
  };
  for (const Write& w : {Write{1, 91, false}, Write{1, 92, true}, Write{3, 89, false}, Write{3, 90, true},
                         Write{2, 90, false}, Write{2, 9022, true}}) {
    SCOPED_TRACE(std::to_string(w.checkType) + "/" + std::to_string(w.n));
    KermitRig r;
    std::string got;
    const std::string data(w.n, 'd');
    r.Run(
        [&](Session& s) {
          KermitState k;
          KermitResetLink(s, k);
          k.checkType = w.checkType;
          k.longPackets = true;
          KermitSendPacket(s, k, 'D', 12, static_cast<int16_t>(data.size()), data.data());
        },
        [&] { got = r.peer.ReadUntilQuiet(2000); });
    EXPECT_EQ(Hex(got), Hex(w.asLong ? PktLong('D', 12, data, w.checkType) : PktN('D', 12, data, w.checkType)));
  }
}

// The sequence and try rules as a receiver sees them: numbers run 0..63 and wrap to 0, a packet
// that is never acknowledged goes 11 times in all, and then the sender gives up.
TEST(KermitRules, SequenceWrapsAndAPacketGoesElevenTimesAtMost) {
  KermitRig r;
  TempDir dir;
  // 70 fields of 86 characters (type 1): D packets 2..63, then 0..7.
  WriteFile(dir / "SEQ.BIN", std::string(70 * 86, 'q'));
  r.station.host.direction = kDirectionSend;
  r.station.host.sendPaths = {dir / "SEQ.BIN"};
  std::vector<Step> steps = {Expect(Pkt('S', 0, kOurSendInit)), Send(Pkt('Y', 0, kBasicParams)),
                             Expect(Pkt('F', 1, "SEQ.BIN")), Send(Pkt('Y', 1, ""))};
  const std::string field(86, 'q');
  for (int n = 0; n < 66; ++n) {
    int seq = (n + 2) % 64;
    steps.push_back(Expect(Pkt('D', seq, field)));
    steps.push_back(Send(Pkt('Y', seq, "")));
  }
  // D 4 (the 67th) is refused every time: 11 copies, then the error packet that says why.
  for (int i = 0; i < 11; ++i) {
    steps.push_back(Expect(Pkt('D', 4, field)));
    steps.push_back(Send(Pkt('N', 4, "")));
  }
  steps.push_back(Expect(Pkt('E', 4, "Retries used up: 11 tries without a fitting answer from the remote")));
  steps.push_back(Silence(30000));
  std::string script;
  uint16_t result = r.RunEngine(KermitSend, [&] { script = RunScript(r.peer, steps); });
  EXPECT_EQ(script, "");
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace tarsel::sim

namespace tarsel::sim {
namespace {

// What a receiver takes from an attribute packet besides the length and date: the type (text or
// binary), a Unix system id and the protection in octal; a protection that is not octal is none.
TEST(KermitAttributes, TypeSystemAndMode) {
  struct Case {
    const char* name;
    std::string data;
    bool text, unix;
    int mode;
  };
  const Case cases[] = {
      {"C-Kermit text file from Unix", "\"!A.\"U1,#644", true, true, 0644},
      {"binary, mode 755", "\"\"B8.\"U1,#755", false, true, 0755},
      {"mode not octal", ",#7a9", false, false, -1},
      {"no type, no mode", "1!5", false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KermitFileAttributes a = KermitParseAttributes(c.data.data(), static_cast<int>(c.data.size()));
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.unixSender, c.unix);
    EXPECT_EQ(a.mode, c.mode);
  }
}

}  // namespace
}  // namespace tarsel::sim
