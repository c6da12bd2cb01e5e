// The ZModem frame layer, byte for byte: writers against literal wire bytes on the simulated line,
// readers fed literal input from a buffer (silence after its last byte: every wait ends at once).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "harness/sim_station.h"
#include "shell/serial_port.h"
#include "zm_peer.h"
#include "zmodem/zmodem_frames.h"

namespace tarsel::zmtest {
namespace {

using namespace tarsel::zm;
using sim::Bytes;
using sim::Hex;

// What the session puts on the line while `body` runs.
std::string Written(const std::function<void(Session&, ZmState&)>& body, uint16_t escapeAll = 0) {
  // A new rig and a new ZmState for each call: what the escape rule remembers of earlier bytes
  // cannot leak from one case into the next. The peer reads until the line falls quiet, so bytes
  // sent after the expected ones land in the result too and fail the comparison.
  Rig r;
  ZmState z;
  z.escapeAllControls = escapeAll;
  std::string got;
  r.Run([&](Session& s) { body(s, z); }, [&](PeerLink& l) { got = l.peer().ReadUntilQuiet(2000); });
  return got;
}

// Literal input as a byte source: a timeout at once after the last byte; the status texts kept.
struct Input {
  std::string bytes;
  size_t at = 0;
  std::vector<std::string> texts;
  ZmByteSource Source(uint32_t baud) {
    ZmByteSource in;
    // The source keeps a bare pointer to this object, so the Input must stay in place for as long
    // as the source is read.
    in.context = this;
    in.readByte = [](void* c, uint32_t) {
      Input& i = *static_cast<Input*>(c);
      // The cast matters where char is signed: a data byte 0xFF has to come back as 255, since -1
      // means that nothing came.
      return i.at < i.bytes.size() ? static_cast<uint8_t>(i.bytes[i.at++]) : -1;
    };
    // All the input is there from the start, so an announcement of expected bytes needs no action.
    in.expectBytes = [](void*, uint32_t) {};
    in.reportStatus = [](void* c, const char* text) { static_cast<Input*>(c)->texts.push_back(text); };
    in.baudRate = baud;
    return in;
  }
};

// Feeds `input` to `body`; returns what body returned, and the status texts in `texts`.
template <typename R>
struct ReadResult {
  R result{};
  std::vector<std::string> texts;
  // Handed back with the result, so that a test can check what the reader left in the state, such
  // as rxCount.
  ZmState z;
};
// The result type is whatever `body` returns, and it becomes a member of ReadResult. It therefore
// cannot be void: bodies that only collect into captured variables return 0.
template <typename Body>
auto Reading(const std::string& input, Body body, uint32_t baud = 115200, uint16_t escapeAll = 0) {
  Input i;
  i.bytes = input;
  ZmByteSource in = i.Source(baud);
  ReadResult<decltype(body(in, std::declval<ZmState&>()))> out;
  out.z.escapeAllControls = escapeAll;
  out.result = body(in, out.z);
  // Copied only after the body has run, because the texts gather in the Input while it reads.
  out.texts = i.texts;
  return out;
}

// Results as text, so that a failed comparison says what came.
std::string Show(ZmChar c) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", c.value);
  switch (c.kind) {
    case ZmRead::kByte: return std::string("byte ") + hex;
    // The frame end's value is itself a letter on the wire, 'h' for ZCRCE up to 'k' for ZCRCW, so
    // it is shown as that letter and not in hex.
    case ZmRead::kFrameEnd: return std::string("frame end ") + static_cast<char>(c.value);
    case ZmRead::kCancelSeen: return "cancel seen";
    case ZmRead::kTimeout: return "timeout";
    case ZmRead::kError: return "error";
  }
  // Reached only by a value outside the enumerators above.
  return "?";
}
std::string Show(ZmHeader h) {
  switch (h.kind) {
    // The type is part of the text for a real frame only; for the other kinds a differing type
    // does not make a comparison fail.
    case ZmHeaderKind::kFrame: return "frame " + std::to_string(h.type);
    case ZmHeaderKind::kCancelled: return "cancelled";
    case ZmHeaderKind::kTimeout: return "timeout";
    case ZmHeaderKind::kError: return "error";
  }
  return "?";
}
std::string Show(ZmSubpacket r) {
  switch (r) {
    case ZmSubpacket::kCrcE: return "ZCRCE";
    case ZmSubpacket::kCrcG: return "ZCRCG";
    case ZmSubpacket::kCrcQ: return "ZCRCQ";
    case ZmSubpacket::kCrcW: return "ZCRCW";
    case ZmSubpacket::kCancelled: return "cancelled";
    case ZmSubpacket::kTimeout: return "timeout";
    case ZmSubpacket::kError: return "error";
  }
  return "?";
}
ZmChar B(uint8_t c) { return {ZmRead::kByte, c}; }
ZmChar End(uint8_t c) { return {ZmRead::kFrameEnd, c}; }
// The 0 in these three is a filler: Show leaves the value out for kinds that carry no byte.
const ZmChar kCancelSeen = {ZmRead::kCancelSeen, 0};
const ZmChar kCharError = {ZmRead::kError, 0};
const ZmChar kCharTimeout = {ZmRead::kTimeout, 0};
ZmHeader Frame(int type) { return {ZmHeaderKind::kFrame, static_cast<uint8_t>(type)}; }
const ZmHeader kCancelled = {ZmHeaderKind::kCancelled, 0};
const ZmHeader kHeaderError = {ZmHeaderKind::kError, 0};
const ZmHeader kHeaderTimeout = {ZmHeaderKind::kTimeout, 0};

// Stores the header bytes in the state's own rxHeader and has the two parameters Reading expects
// of a body, so it can be passed there by name.
ZmHeader ReadHeader(ZmByteSource& in, ZmState& z) { return ZmReadHeader(in, z, z.rxHeader); }

TEST(ZmFrames, Crc16IsXmodemWithAugmentedFinish) {
  uint16_t crc = 0;
  for (char c : std::string("123456789")) crc = ZmUpdateCrc16(static_cast<uint8_t>(c), crc);
  // The two zero bytes are the sixteen zero bits by which the CRC definition extends the message.
  // Without them the register has not yet taken the last two characters fully through the
  // polynomial, and the check value does not appear.
  crc = ZmUpdateCrc16(0, ZmUpdateCrc16(0, crc));
  EXPECT_EQ(crc, 0x31C3);  // the published check value of CRC-16/XMODEM
}

TEST(ZmFrames, HexHeadersOnTheLine) {
  struct Case {
    int type;
    uint8_t bytes[4];
    // After "**", ZDLE and 'B' come two hex digits of type, eight for the four bytes in the order
    // given, and four of CRC. The ZACK case carries 10 27 00 00, which is position 10,000 with the
    // low byte first. The literals are split after \x18 because a hex escape would swallow the 'B'
    // as another digit.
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

// An escaped byte goes out as ZDLE and the byte XOR 0x40: 0x91 becomes 18 D1. CR and its high-bit
// form are escaped only directly after '@' or 0xC0, as the pairs with 0x41 show. With escapeAll
// set, each value whose bits 0x60 are both clear is escaped, so 0x9F is and 0x20 is not.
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
          // The bytes of a case go through one and the same state, since whether a CR is escaped
          // depends on the byte sent before it.
          for (char ch : c.in) ZmSendEscaped(s, z, static_cast<uint8_t>(ch));
        },
        c.escapeAll);
    EXPECT_EQ(Hex(got), Hex(c.wire));
  }
}

TEST(ZmFrames, BinaryHeadersAndNulsBeforeZdataOnly) {
  const uint8_t pos[4] = {0, 0, 0, 0};
  std::string zdata = Written([&](Session& s, ZmState& z) { ZmSendBinaryHeader(s, z, ZDATA, pos); });
  // Twenty NULs, then the pad, ZDLE, 'A' for a binary header and type 10 make the 24 bytes
  // compared. The position and the CRC behind them are left to the cases below, which use other
  // types.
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
      // Must come before the send, which reads its four bytes from txHeader. The position is
      // stored low byte first: 0x1811 gives 11 18 00 00, and the first two go out escaped as 18 51
      // 18 58.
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
  // The CR is escaped here because it follows 0x40, while 0x7F and 0xFF stay plain. The literal
  // stops at the frame end; the check bytes after it are left to the peer's reader below.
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
        // The same data a second time with ZCRCE, so that the test covers a second frame end as
        // well as the decoding.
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
    // One entry for each call of ZmReadEscaped, not for each input byte. Skipped bytes cost no
    // call: with escapeAll set, 01 0D 'b' is a single read that gives 'b'. In 18 13 58 the XOFF
    // inside the escape is dropped and 0x58 XOR 0x40 gives 0x18. Two CAN after a ZDLE are passed
    // over, and the 'A' behind them still decodes to 0x01.
    std::vector<ZmChar> out;
  } cases[] = {
      {"ZDLE l and m", Bytes({0x18, 'l', 0x18, 'm'}), 0, {B(0x7F), B(0xFF)}},
      {"ZDLE two CAN then A", Bytes({0x18, 0x18, 0x18, 'A'}), 0, {B(0x01)}},
      {"ZDLE and four CAN", Bytes({0x18, 0x18, 0x18, 0x18, 0x18}), 0, {kCancelSeen}},
      {"frame ends", Bytes({0x18, 'h', 0x18, 'k'}), 0, {End(ZCRCE), End(ZCRCW)}},
      {"XON/XOFF skipped, also after ZDLE", Bytes({0x11, 0x93, 'a', 0x18, 0x13, 0x58}), 0, {B('a'), B(0x18)}},
      {"raw control is data", Bytes({0x01, 0x0D}), 0, {B(0x01), B(0x0D)}},
      {"raw control dropped with escapeAllControls", Bytes({0x01, 0x0D, 'b'}), 1, {B('b')}},
      {"bad escape", Bytes({0x18, 0x30}), 0, {kCharError}},
      {"timeout", "", 0, {kCharTimeout}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got, want;
    for (ZmChar w : c.out) want.push_back(Show(w));
    Reading(
        c.in,
        [&](ZmByteSource& in, ZmState& z) {
          for (size_t i = 0; i < c.out.size(); ++i) got.push_back(Show(ZmReadEscaped(in, z)));
          return 0;
        },
        115200, c.escapeAll);
    EXPECT_EQ(got, want);
  }
}

TEST(ZmFrames, HeaderHunt) {
  const std::string zrpos = HexHeader(ZRPOS, 1000);
  // Position 1000 is 0x3E8, sent as e8 03 00 00. Its hex form holds the letter 'e', so upper and
  // lower case really differ on the wire.
  std::string upper = HexHeaderBytes(ZRPOS, reinterpret_cast<const uint8_t*>("\xe8\x03\x00\x00"), true);
  // The header type, four position bytes and four arbitrary check bytes. The case expects this
  // header to cost one failed read, and the next read to find the ZRPOS behind it.
  std::string bin32 = "*\x18" "C" + Bytes({0x0A, 0, 0, 0, 0, 1, 2, 3, 4});
  struct Case {
    const char* name;
    // In the bad CRC case, index 16 is the third of the four CRC digits: four characters of
    // lead-in, two of type and eight of position come before index 14. Swapping it for '0' or '1',
    // whichever it is not, changes the digit whatever the CRC is.
    std::string in;
    // One read per entry, all on the same state and input; `texts` holds what those reads reported
    // together.
    std::vector<ZmHeader> results;
    std::vector<std::string> texts;
  } cases[] = {
      {"hex header", zrpos, {Frame(ZRPOS)}, {}},
      {"binary header after noise", "rz\r" + BinHeader(ZDATA, 1000), {Frame(ZDATA)}, {}},
      {"0xAA pad accepted", "\xaa" + zrpos.substr(1), {Frame(ZRPOS)}, {}},
      {"upper-case hex refused", upper, {kHeaderError}, {}},
      {"bad CRC", zrpos.substr(0, 16) + (zrpos[16] == '0' ? "1" : "0") + zrpos.substr(17), {kHeaderError}, {"Bad CRC"}},
      {"five CAN", Bytes({0x18, 0x18, 0x18, 0x18, 0x18}), {kCancelled}, {}},
      {"five CAN inside a binary header", "*\x18" "A" + Bytes({0x18, 0x18, 0x18, 0x18, 0x18}), {kCancelled}, {}},
      {"a ZCAN header is a frame, not the cancel sequence", HexHeader(ZCAN, 0), {Frame(ZCAN)}, {}},
      {"four CAN then a header", Bytes({0x18, 0x18, 0x18, 0x18}) + zrpos, {Frame(ZRPOS)}, {}},
      {"ZBIN32 consumed whole, then the next header", bin32 + zrpos, {kHeaderError, Frame(ZRPOS)}, {"Bad CRC"}},
      {"frame end inside a binary header", "*\x18" "A" + Bytes({0x18, 'h'}), {kHeaderError}, {}},
      {"tail of a ZCRCW subpacket", Bytes({0x18, 'k'}), {kHeaderError}, {}},
      {"nothing", "", {kHeaderTimeout}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got, want;
    for (ZmHeader w : c.results) want.push_back(Show(w));
    uint32_t position = 0;
    auto r = Reading(c.in, [&](ZmByteSource& in, ZmState& z) {
      for (size_t i = 0; i < c.results.size(); ++i) got.push_back(Show(ReadHeader(in, z)));
      position = static_cast<uint32_t>(z.rxPosition);
      return 0;
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.texts, c.texts);
    // Only the cases that end in a ZRPOS or ZDATA frame were built with position 1000. The ZCAN
    // header carries 0, and after a failed read the position says nothing.
    if (Show(c.results.back()) == Show(Frame(ZRPOS)) || Show(c.results.back()) == Show(Frame(ZDATA))) {
      EXPECT_EQ(position, 1000u);
    }
  }
}

TEST(ZmFrames, GarbageLimitFollowsThePortRate) {
  struct Case {
    uint32_t baud;
    // The limit is the port rate plus 1400, so 9600 gives 11,000. The garbage byte that reaches
    // the limit ends the hunt, even with a good header right behind it; one byte fewer and the
    // header is found.
    size_t garbage;
    ZmHeader result;
  } cases[] = {
      {9600, 10999, Frame(ZRPOS)},  // all but the 11,000th garbage byte are tolerated
      {9600, 11000, kHeaderError},
      {0, 1399, Frame(ZRPOS)},  // a rate of 0 still leaves 1400
      {0, 1400, kHeaderError},
      {115200, 116599, Frame(ZRPOS)},  // no 16-bit wrap: 116,600, not 51,064
      {115200, 116600, kHeaderError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.baud) + " baud, " + std::to_string(c.garbage) + " garbage bytes");
    auto r = Reading(std::string(c.garbage, 'x') + HexHeader(ZRPOS, 7), ReadHeader, c.baud);
    EXPECT_EQ(Show(r.result), Show(c.result));
    if (c.result.kind == ZmHeaderKind::kError) {
      EXPECT_EQ(r.texts, std::vector<std::string>{"Garbage count exceeded"});
    }
  }
}

TEST(ZmFrames, DataSubpackets) {
  std::string k1024 = RandomBytes(1024, 3), k1025 = RandomBytes(1025, 4);
  std::string bad = Subpacket("abc", ZCRCG);
  // Changed after the CRC was computed over "abc": the reader gets "axc" with the old check bytes.
  bad[1] = 'x';
  struct Case {
    const char* name;
    std::string in;
    ZmSubpacket result;
    // A good subpacket still reports one text, the empty one, so the expected list there is {""}
    // and not an empty list.
    std::vector<std::string> texts;
    // The count is 0 after a failure, even when data bytes had already come in: "ab" followed by
    // silence leaves 0, not 2.
    size_t count;
  } cases[] = {
      {"1024 bytes fit", Subpacket(k1024, ZCRCG), ZmSubpacket::kCrcG, {""}, 1024},
      {"1025 bytes too long", Subpacket(k1025, ZCRCG), ZmSubpacket::kError, {"Data subpacket too long"}, 0},
      {"empty ZCRCE", Subpacket("", ZCRCE), ZmSubpacket::kCrcE, {""}, 0},
      {"ZCRCQ", Subpacket("q", ZCRCQ), ZmSubpacket::kCrcQ, {""}, 1},
      {"ZCRCW", Subpacket("w", ZCRCW), ZmSubpacket::kCrcW, {""}, 1},
      {"bad CRC", bad, ZmSubpacket::kError, {"Bad CRC"}, 0},
      {"ZDLE and four CAN", "ab" + Bytes({0x18, 0x18, 0x18, 0x18, 0x18}), ZmSubpacket::kCancelled, {"Sender Canceled"}, 0},
      {"bad escape", Bytes({'a', 0x18, 0x30}), ZmSubpacket::kError, {"Bad data subpacket"}, 0},
      {"silence", "ab", ZmSubpacket::kTimeout, {"TIMEOUT"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly as large as the maximum passed to the reader, so the 1025th byte of the too-long
    // case has no room and must be refused before it is stored.
    std::vector<uint8_t> buf(1024);
    auto r = Reading(c.in, [&](ZmByteSource& in, ZmState& z) {
      return ZmReadDataSubpacket(in, z, buf.data(), 1024, ZmErrorMarker::kOff);
    });
    EXPECT_EQ(Show(r.result), Show(c.result));
    EXPECT_EQ(r.texts, c.texts);
    EXPECT_EQ(r.z.rxCount, c.count);
    if (c.count == 1024) {
      EXPECT_EQ(std::string(buf.begin(), buf.end()), k1024);
    }
  }
}

TEST(ZmFrames, SubpacketErrorsCarryTheMarkerFirstWhenCounted) {
  std::string bad = Subpacket("abc", ZCRCG);
  bad[1] = 'x';
  struct Case {
    const char* name;
    std::string in;
    // With kOn, a counted error is reported as two texts, "errorCount++" and then its own message,
    // in that order. A cancel and a good subpacket give one text with either setting.
    ZmErrorMarker marker;
    std::vector<std::string> texts;
  } cases[] = {
      {"timeout, counted", "ab", ZmErrorMarker::kOn, {"errorCount++", "TIMEOUT"}},
      {"bad CRC, counted", bad, ZmErrorMarker::kOn, {"errorCount++", "Bad CRC"}},
      {"bad escape, counted", Bytes({'a', 0x18, 0x30}), ZmErrorMarker::kOn, {"errorCount++", "Bad data subpacket"}},
      {"too long, counted", Subpacket(RandomBytes(17, 5), ZCRCG), ZmErrorMarker::kOn,
       {"errorCount++", "Data subpacket too long"}},
      {"cancel is no counted error", std::string("a") + Bytes({0x18, 0x18, 0x18, 0x18, 0x18}), ZmErrorMarker::kOn, {"Sender Canceled"}},
      {"good subpacket, counted", Subpacket("abc", ZCRCG), ZmErrorMarker::kOn, {""}},
      {"timeout, not counted", "ab", ZmErrorMarker::kOff, {"TIMEOUT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Reading(c.in, [&](ZmByteSource& in, ZmState& z) {
      // Sixteen bytes are enough for the short cases and make the 17-byte one too long.
      uint8_t buf[16];
      return ZmReadDataSubpacket(in, z, buf, sizeof buf, c.marker);
    });
    EXPECT_EQ(r.texts, c.texts);
  }
}

TEST(ZmFrames, LongReadWaitsAreNotCut) {
  Rig r;
  int got = 0;
  uint32_t at = 0;
  r.Run(
      [&](Session& s) {
        // The wait of 100 has to outlast the peer's 90,000 ms. As milliseconds it is 100,000,
        // which does not fit in 16 bits: cut to 34,464 it would run out long before the 'O'
        // arrives.
        got = ZmReadByte(s, 100);
        at = r.world.NowMs();
      },
      [](PeerLink& l) {
        l.peer().Sleep(90000);
        l.Send("O");
      });
  EXPECT_EQ(got, 'O');
  // In virtual time; together with the byte itself this shows that the one read waited through the
  // whole silence.
  EXPECT_GE(at, 90000u);
}

}  // namespace
}  // namespace tarsel::zmtest

namespace tarsel::zmtest {
namespace {

using namespace tarsel::zm;
using sim::Bytes;

// Input handed over as the line hands it: into the port's queue, the next piece of `pieces` bytes
// a read (the last size repeating), so that the reader decodes from its queue and waits between
// pieces. Silence after the last byte.
struct QueuedInput {
  std::string bytes;
  // Must hold at least one size, and none of them 0: the last entry is looked up by size() - 1,
  // and an empty piece would leave nothing to take from the queue.
  std::vector<size_t> pieces;
  size_t at = 0, piece = 0;
  std::unique_ptr<SerialPort> port = std::make_unique<SerialPort>();
  std::vector<std::string> texts;
  ZmByteSource Source() {
    ZmByteSource in;
    // This is what sets the source apart from Input's: with a queue to look into, the subpacket
    // reader can decode whole runs and calls readByte only when it needs more.
    in.queue = port.get();
    in.context = this;
    in.readByte = [](void* c, uint32_t) {
      QueuedInput& q = *static_cast<QueuedInput*>(c);
      if (q.at == q.bytes.size()) return -1;
      // The size is cut to what is left. Pieces {3, 10} on a wire of 10 bytes give 3 and then 7;
      // {2} on 7 bytes gives 2, 2, 2 and 1.
      size_t n = std::min(q.pieces[std::min(q.piece++, q.pieces.size() - 1)], q.bytes.size() - q.at);
      std::memcpy(q.port->rx, q.bytes.data() + q.at, n);
      // Each piece replaces the queue's content from the start, so the reader has to have emptied
      // the queue before it asks again; bytes still in it would be lost.
      q.port->rxHead = 0;
      q.port->rxTail = n;
      q.at += n;
      // Only the first byte of the piece is returned. The others stay queued, for the reader to
      // decode in place.
      return TakeQueuedByte(*q.port);
    };
    in.expectBytes = [](void*, uint32_t) {};
    in.reportStatus = [](void* c, const char* text) { static_cast<QueuedInput*>(c)->texts.push_back(text); };
    in.baudRate = 115200;
    return in;
  }
};

// The check bytes of `covered`, each control character among them escaped.
std::string Crc16Bytes(std::string_view covered) {
  uint16_t crc = Crc16(covered);
  std::string out;
  for (uint8_t b : {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}) {
    // True for 0x00 to 0x1F and 0x80 to 0x9F. This escapes more than the sender does by default,
    // and it has to: in the case with all controls escaped, a raw control among the check bytes
    // would be dropped as noise.
    if ((b & 0x60) == 0) out += Bytes({0x18, static_cast<uint8_t>(b ^ 0x40)});
    else out += static_cast<char>(b);
  }
  return out;
}

// The subpacket reader decodes from the line's queue in runs, escapes in place, and falls back to
// byte-wise reads where the queue cannot decide. Whatever the pieces the line hands the bytes over
// in (split inside an escape, inside a CAN run, between the frame end and its CRC), it gives what
// the byte-wise reader gives, with the data and the CRC of the bit-by-bit definition.
TEST(ZmFrames, QueuedSubpacketsDecodeAlikeHoweverTheLineSplitsThem) {
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  std::string random = RandomBytes(1024, 11);
  // Hand-made wire forms: raw control characters as data; XON/XOFF inside data and inside an
  // escape; ZDLE, two CAN and 'A' for 0x01; ZRUB0 and ZRUB1.
  std::string rawControls = "a\x01\x02" "b\x0d\x8d" "c";
  // The CRC covers the data and the frame end letter, but not the ZDLE between them: 'j' is ZCRCQ,
  // as 'i' is ZCRCG and 'h' is ZCRCE below.
  std::string rawWire = rawControls + Bytes({0x18, ZCRCQ}) + Crc16Bytes(rawControls + "j");
  std::string flowData = "xy\x7f\xff\x01";
  // Step by step: 'x', a skipped XON, 'y', then a ZDLE whose escape goes on past the 0x91 to ZRUB0
  // and gives 0x7F. ZDLE ZRUB1 gives 0xFF, the XOFF is skipped, and ZDLE, two CAN and 'A' give
  // 0x01. The CRC is taken over the decoded bytes, not over these.
  std::string flowWire = "x" + Bytes({0x11}) + "y" + Bytes({0x18, 0x91, ZRUB0, 0x18, ZRUB1, 0x13, 0x18, 0x18, 0x18,
                                                           'A', 0x18, ZCRCG}) +
                         Crc16Bytes(flowData + "i");
  // The raw 0x01 and 0x9C are dropped, while the escaped 18 41 gives a real 0x01, so the data is
  // 'p', 'q', 0x01, 'r'. This holds only with escapeAll set; otherwise the raw controls would
  // count as data and the CRC would not match.
  std::string noisy = Bytes({'p', 0x01, 'q', 0x18, 0x41, 0x9c, 'r', 0x18, ZCRCE}) + Crc16Bytes(std::string("p") + "q\x01r" + "h");
  std::string badCrc = Subpacket(random.substr(0, 300), ZCRCG);
  // One bit flipped in the middle of the finished wire form, after its CRC was computed.
  badCrc[badCrc.size() / 2] ^= 0x20;
  struct Case {
    const char* name;
    std::string wire;
    // Compared only after a good result, so the failing cases leave it empty.
    std::string data;  // the good subpacket's bytes
    ZmSubpacket result;
    uint16_t escapeAll = 0;
    // Both the limit given to the reader and the size of its buffer. In the case with every byte
    // value twice, the 512 bytes fill the buffer exactly.
    uint16_t maxLength = 1024;
  } cases[] = {
      {"1 KiB of random bytes", Subpacket(random, ZCRCG), random, ZmSubpacket::kCrcG},
      {"every byte value, each escaped one", Subpacket(every + every, ZCRCE), every + every, ZmSubpacket::kCrcE, 0, 512},
      {"ZDLE, 0x7F and 0xFF runs", Subpacket(std::string(40, '\x18') + std::string(9, '\x7f') + std::string(9, '\xff'), ZCRCW),
       std::string(40, '\x18') + std::string(9, '\x7f') + std::string(9, '\xff'), ZmSubpacket::kCrcW},
      {"raw control characters are data", rawWire, rawControls, ZmSubpacket::kCrcQ},
      {"flow control skipped, CAN run in an escape", flowWire, flowData, ZmSubpacket::kCrcG},
      {"all controls escaped: raw ones are noise", noisy, "pq\x01r", ZmSubpacket::kCrcE, TESCCTL},
      {"exactly the maximum", Subpacket(random.substr(0, 100), ZCRCG), random.substr(0, 100), ZmSubpacket::kCrcG, 0, 100},
      {"one byte over the maximum", Subpacket(random.substr(0, 101), ZCRCG), "", ZmSubpacket::kError, 0, 100},
      {"an escaped byte over the maximum", Subpacket(random.substr(0, 100) + "\x18", ZCRCG), "", ZmSubpacket::kError, 0, 100},
      {"bad CRC", badCrc, "", ZmSubpacket::kError},
      {"cancelled", "ab" + Bytes({0x18, 0x18, 0x18, 0x18, 0x18}), "", ZmSubpacket::kCancelled},
      {"bad escape", Bytes({'a', 'b', 0x18, 0x30, 'c'}), "", ZmSubpacket::kError},
      {"cut off inside the CRC", Subpacket("abc", ZCRCG).substr(0, 6), "", ZmSubpacket::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference run. Its result is checked against the literal expectation before any split is
    // tried, so the two ways of reading cannot pass by agreeing on a wrong result.
    auto byteWise = Reading(
        c.wire,
        [&](ZmByteSource& in, ZmState& z) {
          std::vector<uint8_t> buf(c.maxLength);
          return ZmReadDataSubpacket(in, z, buf.data(), c.maxLength, ZmErrorMarker::kOff);
        },
        115200, c.escapeAll);
    ASSERT_EQ(Show(byteWise.result), Show(c.result));
    // Two pieces split at every place, then pieces of 1, 2, 3 and 7 bytes all through.
    std::vector<std::vector<size_t>> splits;
    // The second size is the whole wire length and is cut to the rest when handed over. A wire of
    // 6 bytes is thus split as 1+5, 2+4 and so on up to 5+1.
    for (size_t i = 1; i < c.wire.size(); ++i) splits.push_back({i, c.wire.size()});
    for (size_t n : {1, 2, 3, 7}) splits.push_back({n});
    for (const std::vector<size_t>& pieces : splits) {
      SCOPED_TRACE("first piece " + std::to_string(pieces[0]) + (pieces.size() == 1 ? ", all alike" : ""));
      QueuedInput q;
      q.bytes = c.wire;
      q.pieces = pieces;
      ZmByteSource in = q.Source();
      // State, queue and buffer are new for each split, so that nothing left by one run can help
      // or spoil the next.
      ZmState z;
      z.escapeAllControls = c.escapeAll;
      std::vector<uint8_t> buf(c.maxLength);
      ZmSubpacket r = ZmReadDataSubpacket(in, z, buf.data(), c.maxLength, ZmErrorMarker::kOff);
      ASSERT_EQ(Show(r), Show(c.result));
      ASSERT_EQ(q.texts, byteWise.texts);
      // After a failure only the result and the texts have to agree; what the buffer holds then is
      // not compared.
      if (ZmIsGood(r)) {
        ASSERT_EQ(std::string(buf.begin(), buf.begin() + z.rxCount), c.data);
      }
    }
  }
}

}  // namespace
}  // namespace tarsel::zmtest
