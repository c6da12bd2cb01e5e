// The ZModem frame layer, byte for byte: writers against literal wire bytes, readers fed literal
// input on the simulated line (virtual time, so 10 s timeouts cost nothing).
#include <gtest/gtest.h>

#include "harness/sim_station.h"
#include "zm_peer.h"
#include "zmodem/zmodem_frames.h"

namespace tarsel::zmtest {
namespace {

using namespace tarsel::zm;
using sim::Bytes;
using sim::Hex;

// What the session puts on the line while `body` runs.
std::string Written(const std::function<void(Session&, ZmState&)>& body, uint16_t escapeAll = 0) {
  Rig r;
  ZmState z;
  z.escapeAllControls = escapeAll;
  std::string got;
  r.Run([&](Session& s) { body(s, z); }, [&](PeerLink& l) { got = l.peer().ReadUntilQuiet(2000); });
  return got;
}

// Feeds `input` to the session and runs `body` on it; returns what body returned, and the status
// texts in `texts`.
struct ReadResult {
  int result = 0;
  std::vector<std::string> texts;
  ZmState z;
};
ReadResult Reading(const std::string& input, const std::function<int(Session&, ZmState&)>& body,
                   uint32_t baud = 115200, uint16_t escapeAll = 0) {
  Rig r(baud);
  ReadResult out;
  out.z.escapeAllControls = escapeAll;
  r.Run([&](Session& s) { out.result = body(s, out.z); }, [&](PeerLink& l) { l.Send(input); });
  out.texts = r.station.host.StatusTexts();
  return out;
}

int ReadHeader(Session& s, ZmState& z) { return ZmReadHeader(s, z, z.rxHeader); }

TEST(ZmFrames, Crc16IsXmodemWithAugmentedFinish) {
  uint16_t crc = 0;
  for (char c : std::string("123456789")) crc = ZmUpdateCrc16(static_cast<uint8_t>(c), crc);
  crc = ZmUpdateCrc16(0, ZmUpdateCrc16(0, crc));
  EXPECT_EQ(crc, 0x31C3);  // the published check value of CRC-16/XMODEM
}

TEST(ZmFrames, HexHeadersOnTheLine) {
  struct Case {
    int type;
    uint8_t bytes[4];
    std::string wire;
  } cases[] = {
      {ZRINIT, {0, 0, 0, 3}, "**\x18" "B0100000003" "9a32" "\r\x8a\x11"},
      {ZFIN, {0, 0, 0, 0}, "**\x18" "B0800000000" "022d" "\r\x8a"},                // no XON after ZFIN
      {ZACK, {0x10, 0x27, 0, 0}, "**\x18" "B0310270000" "f623" "\r\x8a"},           // nor after ZACK
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Hex(Written([&](Session& s, ZmState& z) { ZmSendHexHeader(s, z, c.type, c.bytes); })), Hex(c.wire));
  }
}

TEST(ZmFrames, EscapeRule) {
  struct Case {
    const char* name;
    std::string in;
    uint16_t escapeAll;
    std::string wire;
  } cases[] = {
      {"ZDLE", Bytes({0x18}), 0, Bytes({0x18, 0x58})},
      {"0x91", Bytes({0x91}), 0, Bytes({0x18, 0xD1})},
      {"DLE XON XOFF and high-bit forms", Bytes({0x10, 0x11, 0x13, 0x90, 0x93}), 0,
       Bytes({0x18, 0x50, 0x18, 0x51, 0x18, 0x53, 0x18, 0xD0, 0x18, 0xD3})},
      {"@ CR", Bytes({0x40, 0x0D}), 0, Bytes({0x40, 0x18, 0x4D})},
      {"@|0x80 then CR|0x80", Bytes({0xC0, 0x8D}), 0, Bytes({0xC0, 0x18, 0xCD})},
      {"CR after another byte", Bytes({0x41, 0x0D, 0x8D}), 0, Bytes({0x41, 0x0D, 0x8D})},
      {"0x7F and 0xFF plain", Bytes({0x7F, 0xFF}), 0, Bytes({0x7F, 0xFF})},
      {"other controls plain", Bytes({0x00, 0x01, 0x81, 0x1F}), 0, Bytes({0x00, 0x01, 0x81, 0x1F})},
      {"all controls escaped", Bytes({0x00, 0x01, 0x0D, 0x9F, 0x20}), 1,
       Bytes({0x18, 0x40, 0x18, 0x41, 0x18, 0x4D, 0x18, 0xDF, 0x20})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Written(
        [&](Session& s, ZmState& z) {
          for (char ch : c.in) ZmSendEscaped(s, z, static_cast<uint8_t>(ch));
        },
        c.escapeAll);
    EXPECT_EQ(Hex(got), Hex(c.wire));
  }
}

TEST(ZmFrames, BinaryHeadersAndNulsBeforeZdataOnly) {
  const uint8_t pos[4] = {0, 0, 0, 0};
  std::string zdata = Written([&](Session& s, ZmState& z) { ZmSendBinaryHeader(s, z, ZDATA, pos); });
  EXPECT_EQ(Hex(zdata.substr(0, 24)), Hex(std::string(20, '\0') + "*\x18" "A\x0a"));
  EXPECT_EQ(zdata.find_first_not_of('\0'), 20u);
  struct Case {
    int type;
    uint32_t position;
    std::string wire;
  } cases[] = {
      {ZFILE, 0, Bytes({0x2A, 0x18, 0x41, 0x04, 0, 0, 0, 0, 0x89, 0x06})},
      {ZNAK, 0, Bytes({0x2A, 0x18, 0x41, 0x06, 0, 0, 0, 0, 0xCD, 0x85})},
      // XON and ZDLE in the position bytes are escaped.
      {ZEOF, 0x1811, Bytes({0x2A, 0x18, 0x41, 0x0B, 0x18, 0x51, 0x18, 0x58, 0, 0, 0x6B, 0x2E})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string h = Written([&](Session& s, ZmState& z) {
      ZmStorePosition(z, c.position);
      ZmSendBinaryHeader(s, z, c.type, z.txHeader);
    });
    EXPECT_EQ(Hex(h), Hex(c.wire));
  }
}

TEST(ZmFrames, SubpacketWriterMatchesThePeersReader) {
  std::string data = Bytes({0x18, 0x40, 0x0D, 0x11, 0x7F, 0xFF, 0x00, 0x91}) + "plain";
  std::string wire = Written([&](Session& s, ZmState& z) {
    ZmSendDataSubpacket(s, z, reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(data.size()), ZCRCW);
  });
  std::string head = Bytes({0x18, 0x58, 0x40, 0x18, 0x4D, 0x18, 0x51, 0x7F, 0xFF, 0x00, 0x18, 0xD1}) + "plain" +
                     Bytes({0x18, 'k'});
  EXPECT_EQ(Hex(wire.substr(0, head.size())), Hex(head));
  EXPECT_EQ(wire.back(), '\x11');  // XON after ZCRCW
  WireSubpacket sp;
  // Decode what was written with the peer's own reader.
  Rig r;
  r.Run(
      [&](Session& s) {
        ZmState z;
        ZmSendDataSubpacket(s, z, reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(data.size()), ZCRCE);
      },
      [&](PeerLink& l) { sp = l.ReadSubpacket(); });
  EXPECT_TRUE(sp.ok);
  EXPECT_EQ(sp.frameEnd, ZCRCE);
  EXPECT_EQ(Hex(sp.data), Hex(data));
}

TEST(ZmFrames, EscapedInput) {
  struct Case {
    const char* name;
    std::string in;
    uint16_t escapeAll;
    std::vector<int> out;
  } cases[] = {
      {"ZDLE l and m", Bytes({0x18, 'l', 0x18, 'm'}), 0, {0x7F, 0xFF}},
      {"ZDLE two CAN then A", Bytes({0x18, 0x18, 0x18, 'A'}), 0, {0x01}},
      {"ZDLE and four CAN", Bytes({0x18, 0x18, 0x18, 0x18, 0x18}), 0, {ZmCancelSeen}},
      {"frame ends", Bytes({0x18, 'h', 0x18, 'k'}), 0, {ZmFrameEnd(ZCRCE), ZmFrameEnd(ZCRCW)}},
      {"XON/XOFF skipped, also after ZDLE", Bytes({0x11, 0x93, 'a', 0x18, 0x13, 0x58}), 0, {'a', 0x18}},
      {"raw control is data", Bytes({0x01, 0x0D}), 0, {0x01, 0x0D}},
      {"raw control dropped with escapeAllControls", Bytes({0x01, 0x0D, 'b'}), 1, {'b'}},
      {"bad escape", Bytes({0x18, 0x30}), 0, {ZmError}},
      {"timeout", "", 0, {ZmTimeout}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> got;
    Reading(
        c.in,
        [&](Session& s, ZmState& z) {
          for (size_t i = 0; i < c.out.size(); ++i) got.push_back(ZmReadEscaped(s, z));
          return 0;
        },
        115200, c.escapeAll);
    EXPECT_EQ(got, c.out);
  }
}

TEST(ZmFrames, HeaderHunt) {
  const std::string zrpos = HexHeader(ZRPOS, 1000);
  std::string upper = HexHeaderBytes(ZRPOS, reinterpret_cast<const uint8_t*>("\xe8\x03\x00\x00"), true);
  std::string bin32 = "*\x18" "C" + Bytes({0x0A, 0, 0, 0, 0, 1, 2, 3, 4});
  struct Case {
    const char* name;
    std::string in;
    std::vector<int> results;
    std::vector<std::string> texts;
  } cases[] = {
      {"hex header", zrpos, {ZRPOS}, {}},
      {"binary header after noise", "rz\r" + BinHeader(ZDATA, 1000), {ZDATA}, {}},
      {"0xAA pad accepted", "\xaa" + zrpos.substr(1), {ZRPOS}, {}},
      {"upper-case hex refused", upper, {ZmError}, {}},
      {"bad CRC", zrpos.substr(0, 16) + (zrpos[16] == '0' ? "1" : "0") + zrpos.substr(17), {ZmError}, {"Bad CRC"}},
      {"five CAN", Bytes({0x18, 0x18, 0x18, 0x18, 0x18}), {ZCAN}, {}},
      {"four CAN then a header", Bytes({0x18, 0x18, 0x18, 0x18}) + zrpos, {ZRPOS}, {}},
      {"ZBIN32 consumed whole, then the next header", bin32 + zrpos, {ZmError, ZRPOS}, {"Bad CRC"}},
      {"tail of a ZCRCW subpacket", Bytes({0x18, 'k'}), {ZmError}, {}},
      {"nothing", "", {ZmTimeout}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> got;
    uint32_t position = 0;
    ReadResult r = Reading(c.in, [&](Session& s, ZmState& z) {
      for (size_t i = 0; i < c.results.size(); ++i) got.push_back(ReadHeader(s, z));
      position = static_cast<uint32_t>(z.rxPosition);
      return 0;
    });
    EXPECT_EQ(got, c.results);
    EXPECT_EQ(r.texts, c.texts);
    if (c.results.back() == ZRPOS || c.results.back() == ZDATA) {
      EXPECT_EQ(position, 1000u);
    }
  }
}

TEST(ZmFrames, GarbageLimitFollowsThePortRate) {
  struct Case {
    uint32_t baud;
    size_t garbage;
    int result;
  } cases[] = {
      {9600, 10999, ZRPOS},  // all but the 11,000th garbage byte are tolerated
      {9600, 11000, ZmError},
      {0, 1399, ZRPOS},  // a rate of 0 still leaves 1400
      {0, 1400, ZmError},
      {115200, 116599, ZRPOS},  // no 16-bit wrap: 116,600, not 51,064
      {115200, 116600, ZmError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.baud) + " baud, " + std::to_string(c.garbage) + " garbage bytes");
    ReadResult r = Reading(std::string(c.garbage, 'x') + HexHeader(ZRPOS, 7), ReadHeader, c.baud);
    EXPECT_EQ(r.result, c.result);
    if (c.result == ZmError) {
      EXPECT_EQ(r.texts, std::vector<std::string>{"Garbage count exceeded"});
    }
  }
}

TEST(ZmFrames, DataSubpackets) {
  std::string k1024 = RandomBytes(1024, 3), k1025 = RandomBytes(1025, 4);
  std::string bad = Subpacket("abc", ZCRCG);
  bad[1] = 'x';
  struct Case {
    const char* name;
    std::string in;
    int result;
    std::vector<std::string> texts;
    size_t count;
  } cases[] = {
      {"1024 bytes fit", Subpacket(k1024, ZCRCG), ZmFrameEnd(ZCRCG), {""}, 1024},
      {"1025 bytes too long", Subpacket(k1025, ZCRCG), ZmError, {"Data subpacket too long"}, 0},
      {"empty ZCRCE", Subpacket("", ZCRCE), ZmFrameEnd(ZCRCE), {""}, 0},
      {"bad CRC", bad, ZmError, {"Bad CRC"}, 0},
      {"ZDLE and four CAN", "ab" + Bytes({0x18, 0x18, 0x18, 0x18, 0x18}), ZCAN, {"Sender Canceled"}, 0},
      {"bad escape", Bytes({'a', 0x18, 0x30}), ZmError, {"Bad data subpacket"}, 0},
      {"silence", "ab", ZmTimeout, {"TIMEOUT"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(1024);
    ReadResult r = Reading(c.in, [&](Session& s, ZmState& z) { return ZmReadDataSubpacket(s, z, buf.data(), 1024); });
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.texts, c.texts);
    EXPECT_EQ(r.z.rxCount, c.count);
    if (c.count == 1024) {
      EXPECT_EQ(std::string(buf.begin(), buf.end()), k1024);
    }
  }
}

TEST(ZmFrames, SubpacketErrorsCarryTheMarkerFirstWhenCounted) {
  ReadResult r = Reading("ab", [](Session& s, ZmState& z) {
    uint8_t buf[16];
    z.markSubpacketErrors = true;
    return ZmReadDataSubpacket(s, z, buf, sizeof buf);
  });
  EXPECT_EQ(r.texts, (std::vector<std::string>{"errorCount++", "TIMEOUT"}));
}

TEST(ZmFrames, LongReadWaitsAreNotCut) {
  Rig r;
  int got = 0;
  uint32_t at = 0;
  r.Run(
      [&](Session& s) {
        got = ZmReadByte(s, 100);
        at = r.world.NowMs();
      },
      [](PeerLink& l) {
        l.peer().Sleep(90000);
        l.Send("O");
      });
  EXPECT_EQ(got, 'O');
  EXPECT_GE(at, 90000u);
}

}  // namespace
}  // namespace tarsel::zmtest
