// The Kermit packet layer, byte for byte: packets written and read, the check, the 0x01 restarts,
// data encoding and decoding, the Send-Init parameters.
#include <gtest/gtest.h>

#include <cstring>

#include "kermit/kermit_link.h"
#include "kermit_test_support.h"

namespace tarsel::sim {
namespace {

struct Packet {
  int type = -1;
  int16_t len = -1, seq = -1;
  std::string data;
};

// Feeds `bytes` to the reader and returns what it made of them.
Packet ReadOne(const std::string& bytes, uint32_t waitMs = kKermitPacketWaitMs, uint32_t* tookMs = nullptr) {
  KermitRig r;
  Packet p;
  r.Run(
      [&](Session& s) {
        KermitState k;
        KermitResetLink(s, k);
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
std::string Written(char type, int16_t seq, const std::string& data, int16_t padCount = 0, char eol = 13) {
  KermitRig r;
  std::string got;
  r.Run(
      [&](Session& s) {
        KermitState k;
        KermitResetLink(s, k);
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
      {"our Send-Init", Written('S', 0, kOurParams), std::string("\x01) S~* @-#W\r")},
      {"three NUL pads", Written('Y', 0, "", 3), std::string("\0\0\0\x01# Y>\r", 9)},
      {"EOL LF", Written('Y', 0, "", 0, 0x0A), std::string("\x01# Y>\n")},
      {"data with high bytes", Written('D', 63, "a\xC1#M"), Pkt('D', 63, "a\xC1#M")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.got), Hex(c.expected));
  }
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
                                int16_t* last = nullptr) {
  KermitRig r;
  std::vector<std::string> fields;
  r.Run([&](Session& s) {
    KermitState k;
    KermitResetLink(s, k);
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
  char buf[8] = {};
  KermitPutParams(buf);
  EXPECT_EQ(std::string(buf, 6), kOurParams);

  struct Case {
    const char* name;
    std::string params;
    int16_t maxLen, padCount;
    char padChar, eol, prefix;
  };
  const Case cases[] = {
      {"ours", kOurParams, 94, 0, 0, 13, '#'},
      // gkermit's Send-Init data field: the extended fields after the sixth are ignored.
      {"gkermit", "~' @-#Y3~*!J*0+++J\"U1@O", 94, 0, 0, 13, '#'},
      {"padding and LF", "S*#@*&", 51, 3, 0, 10, '&'},
      {"two fields", "~*", 94, 0, 0, 13, '#'},
      {"none", "", 80, 0, 0, 13, '#'},
      {"high-bit MAXL", "\xFE* @-#", 0, 0, 0, 13, '#'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KermitState k;
    k.padChar = 'x';
    k.eolChar = 'x';
    k.ctlPrefix = 'x';
    KermitTakeParams(k, c.params.data(), static_cast<int16_t>(c.params.size()));
    EXPECT_EQ(k.peerMaxLen, c.maxLen);
    EXPECT_EQ(k.padCount, c.padCount);
    EXPECT_EQ(k.padChar, c.padChar);
    EXPECT_EQ(k.eolChar, c.eol);
    EXPECT_EQ(k.ctlPrefix, c.prefix);
  }
}

TEST(KermitRules, SequenceAndTries) {
  EXPECT_EQ(KermitNextSeq(63), 0);
  EXPECT_EQ(KermitNextSeq(5), 6);
  EXPECT_EQ(KermitPrevSeq(0), 63);
  EXPECT_EQ(KermitPrevSeq(1), 0);
  int16_t tries = 0;
  int runs = 0;
  while (KermitTry(tries)) ++runs;
  EXPECT_EQ(runs, 11) << "a state runs at most 11 times";
}

}  // namespace
}  // namespace tarsel::sim
