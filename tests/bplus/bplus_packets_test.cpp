// Byte-exact cases of the B+ packet layer, the receive machine, the ring and the transport
// parameters, on a scripted wire.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "bplus_wire.h"
#include "harness/sim_station.h"

namespace tarsel::bplus::test {
namespace {

using sim::Hex;

// Neither function keeps state: the caller passes the running value in and supplies the start
// value, 0 for the checksum and 0xFFFF for the CRC.
TEST(BPlusChecks, KnownAnswers) {
  uint16_t sum = 0;
  for (char c : std::string_view("abc")) sum = UpdateChecksum(static_cast<uint8_t>(c), sum);
  // The value agrees with doubling the sum before each byte and adding the carry back in: 0x61,
  // then 0xC2 + 0x62 = 0x124 giving 0x25, then 0x4A + 0x63 = 0xAD.
  EXPECT_EQ(sum, 0xAD);  // the protocol's worked example
  uint16_t crc = 0xFFFF;
  for (char c : std::string_view("123456789")) crc = UpdateCrc(static_cast<uint8_t>(c), crc);
  EXPECT_EQ(crc, 0x29B1);  // the published check value of CRC-16/CCITT-FALSE
}

TEST(BPlusQuoting, BytesOnTheWireAndBack) {
  // A quoted byte is DLE and a printable character: 0x00..0x1F get 0x40 added (0x03 becomes 0x43),
  // 0x80..0x9F get 0x20 subtracted (0x91 becomes 0x71). Bytes outside these two ranges go raw even
  // under quote-all.
  struct Case {
    const char* name;
    uint8_t byte;
    bool quoteAll, high91;
    std::string wire;
  } cases[] = {
      {"ETX", 0x03, false, false, "\x10\x43"},
      {"DLE", 0x10, false, false, std::string("\x10\x50")},
      {"NUL not in the default set", 0x00, false, false, std::string(1, '\0')},
      {"0x91 raw without its high-range bit", 0x91, false, false, "\x91"},
      {"0x91 with the bit of entry 0x11", 0x91, false, true, "\x10\x71"},
      {"0x20 never", 0x20, true, true, " "},
      {"0xA0 never", 0xA0, true, true, "\xA0"},
      {"quote-all NUL", 0x00, true, false, "\x10\x40"},
      {"quote-all 0x1F", 0x1F, true, false, "\x10\x5F"},
      {"quote-all 0x80", 0x80, true, false, "\x10\x60"},
      {"quote-all 0x9F", 0x9F, true, false, "\x10\x7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLink t;
    t.l->quoteAll = c.quoteAll;
    // An entry of the table serves two bytes, indexed by the low five bits: bit 0x01 is for the
    // low-range byte, 0x10 for the high-range one. Setting 0x10 in entry 0x11 thus quotes 0x91 and
    // leaves 0x11 as it was.
    if (c.high91) t.l->quoteTable[0x11] |= 0x10;
    SendQuotedByte(t.l, c.byte);
    EXPECT_EQ(Hex(t.wire.out), Hex(c.wire));
    t.Feed(t.wire.out);
    ASSERT_EQ(ReadDecodedByte(t.l), 1);
    EXPECT_EQ(t.l->lastByte, c.byte);
    // The raw flag lets a reader tell a bare ETX, which ends a packet, from a quoted 0x03 that is
    // data. One byte on the wire means it came unquoted.
    EXPECT_EQ(t.l->lastByteRaw, c.wire.size() == 1 ? 1 : 0);
  }
  // Every byte survives quote-all and the decoding.
  TestLink t;
  t.l->quoteAll = 1;
  // All 256 bytes are sent before any is read, so the decoder has to find the boundaries itself:
  // 64 of them take two bytes, 320 on the wire in all.
  for (int b = 0; b < 256; ++b) SendQuotedByte(t.l, static_cast<uint8_t>(b));
  t.Feed(t.wire.out);
  for (int b = 0; b < 256; ++b) {
    ASSERT_EQ(ReadDecodedByte(t.l), 1);
    EXPECT_EQ(t.l->lastByte, b);
    // The same two ranges as in the table above; 0x7F and 0xA0 upwards stay raw.
    bool control = b < 0x20 || (b >= 0x80 && b <= 0x9F);
    EXPECT_EQ(t.l->lastByteRaw, control ? 0 : 1) << b;
  }
}

TEST(BPlusPackets, FramingAndAck) {
  TestLink t;
  // The contents include an ETX and a DLE, which would end or corrupt the frame if they went out
  // unquoted. The explicit length 4 counts the type byte 'N'.
  const std::string contents = std::string("N\x03\x10x", 4);
  SendPacket(t.l, 4, 7, reinterpret_cast<const uint8_t*>(contents.data()));
  EXPECT_EQ(Hex(t.wire.out), Hex(Frame(7, contents)));
  t.wire.out.clear();
  t.l->crcMode = 1;
  SendPacket(t.l, 4, 7, reinterpret_cast<const uint8_t*>(contents.data()));
  EXPECT_EQ(Hex(t.wire.out), Hex(Frame(7, contents, true)));
  t.wire.out.clear();
  t.l->sequence = 4;
  SendAck(t.l);
  // The literal is split because "\x104" would be read as one hexadecimal escape.
  EXPECT_EQ(t.wire.out, "\x10" "4");
}

// The receive machine against byte scripts: what it sends back and what it delivers.
TEST(BPlusReceive, StateMachineCases) {
  // Number 4 is the next one for a link whose last accepted number is 3, which is where every case
  // starts.
  const std::string good = Frame(4, "Nhello");
  std::string swapped = Frame(4, "Nhello", true);
  // The frame's last two bytes are the CRC, so this has the right values in the wrong order.
  std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
  // `sequence` is the number last accepted before the script runs. Each input ends in an
  // acceptable packet, so a single call must get past whatever precedes it.
  struct Case {
    const char* name;
    int sequence;
    bool crc;
    std::string input;
    std::string reply;        // everything the link sends
    int status;
    std::string delivered;
  } cases[] = {
      {"next packet accepted and acknowledged", 3, false, good, Ack(4), kStatusAccepted, "Nhello"},
      {"CRC packet accepted", 3, true, Frame(4, "Nhello", true), Ack(4), kStatusAccepted, "Nhello"},
      {"swapped CRC bytes NAK, then the good one", 3, true, swapped + Frame(4, "Nhello", true), std::string("\x15") + Ack(4),
       kStatusAccepted, "Nhello"},
      {"bad checksum NAK", 3, false, std::string(good, 0, good.size() - 1) + std::string("\x01") + good, std::string("\x15") + Ack(4),
       kStatusAccepted, "Nhello"},
      {"stale repeat re-acknowledged, not delivered", 3, false, Frame(3, "Nold") + good, Ack(3) + Ack(4),
       kStatusAccepted, "Nhello"},
      {"F accepted with any number", 3, false, Frame(8, "FAoops"), Ack(8), kStatusAccepted, "FAoops"},
      {"a number neither next nor last is NAKed", 3, false, Frame(6, "Nx") + good, std::string("\x15") + Ack(4), kStatusAccepted,
       "Nhello"},
      {"ENQ answered with the last number", 3, false, std::string("\x05") + good, Ack(3) + Ack(4), kStatusAccepted, "Nhello"},
      {"noise outside packets costs nothing", 3, false, std::string("xyz\x7f") + good, Ack(4), kStatusAccepted, "Nhello"},
      {"stray ETX NAKed", 3, false, std::string("\x03") + good, std::string("\x15") + Ack(4), kStatusAccepted, "Nhello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLink t;
    t.l->sequence = c.sequence;
    t.l->crcMode = c.crc;
    t.Feed(c.input);
    // The return value is 0 for an accepted packet as well as for a timeout; lastStatus tells them
    // apart.
    EXPECT_EQ(ReceivePacket(t.l, 0, 1, 1), 0);
    EXPECT_EQ(t.l->lastStatus, c.status);
    // Compares everything sent, in order, so an extra NAK or acknowledgment fails the case as
    // surely as a missing one.
    EXPECT_EQ(Hex(t.wire.out), Hex(c.reply));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t.l->receiveBuffer), static_cast<size_t>(t.l->receivedLength)),
              c.delivered);
  }
}

TEST(BPlusReceive, PacketOfExactlyBufferSizeFitsOneMoreIsNaked) {
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    TestLink t(16);
    // The type byte counts towards the buffer size: 'N' and 15 characters fill 16 bytes exactly,
    // and one more makes 17.
    std::string contents = std::string("N") + std::string(15 + extra, 'q');
    t.Feed(Frame(1, contents));
    int r = ReceivePacket(t.l, 0, 1, 1);
    EXPECT_EQ(r, 0);
    if (extra == 0) {
      EXPECT_EQ(t.l->lastStatus, kStatusAccepted);
      EXPECT_EQ(t.l->receivedLength, 16);
      EXPECT_EQ(t.wire.out, Ack(1));
    } else {
      EXPECT_NE(t.l->lastStatus, kStatusAccepted);
      ASSERT_FALSE(t.wire.out.empty());
      // Only the first reply is checked, because with no good packet in the script the link goes
      // on to time out and send more.
      EXPECT_EQ(t.wire.out[0], '\x15');
    }
  }
}

TEST(BPlusReceive, TimeoutsEndTheReceiveWithStatusOne) {
  TestLink t;
  // Ten DLE semicolons first: the remote asking for patience costs no retry.
  for (int i = 0; i < 10; ++i) t.Feed("\x10;");
  // If the ten waits had used up retries, fewer than the ten NAKs expected below would have been
  // sent.
  EXPECT_EQ(ReceivePacket(t.l, 0, 1, 1), 0);
  EXPECT_EQ(t.l->lastStatus, kStatusTimeout);
  EXPECT_EQ(t.wire.out, std::string(10, '\x15'));  // nothing outstanding: each timeout is a NAK
}

TEST(BPlusWindow, AcknowledgmentReleasesItAndEveryOlderPacket) {
  TestLink t;
  t.l->sendWindow = 2;
  // Starting at 3 gives the three packets below the numbers 4, 5 and 6.
  t.l->sequence = 3;
  for (int i = 0; i < 3; ++i) {
    // The caller puts the contents, type byte first, into sendBuffer; the length passed to
    // SendDataPacket counts that byte.
    t.l->sendBuffer[0] = 'N';
    ASSERT_EQ(SendDataPacket(t.l, 1), 1);
  }
  ASSERT_EQ(t.l->outstandingCount, 3);
  // 3 is the number before the oldest outstanding packet, so it matches none of them and must
  // release nothing.
  HandleAck(t.l, '3');
  EXPECT_EQ(t.l->outstandingCount, 3);
  // Acknowledging 5 also releases 4, although no acknowledgment of 4 was ever seen. Only 6 is
  // left.
  HandleAck(t.l, '5');
  EXPECT_EQ(t.l->outstandingCount, 1);
  EXPECT_EQ(t.l->outstanding[t.l->oldestSlot].sequence, 6);
  EXPECT_EQ(t.l->lastAckChar, '5');
  // A fourth packet needs no wait with window 2; after it the window is full.
  t.l->sendBuffer[0] = 'N';
  ASSERT_EQ(SendDataPacket(t.l, 1), 1);
  EXPECT_EQ(t.l->outstandingCount, 2);
  EXPECT_EQ(t.wire.at, 0u) << "nothing was read";
}

TEST(BPlusWindow, StopAndWaitReadsTheAckBeforeTheNextPacket) {
  TestLink t;
  t.l->sendBuffer[0] = 'N';
  // With nothing outstanding the first packet goes out without waiting for any input.
  ASSERT_EQ(SendDataPacket(t.l, 1), 1);
  t.Feed(Ack(1));
  t.wire.out.clear();
  ASSERT_EQ(SendDataPacket(t.l, 1), 1);
  // Both bytes of the acknowledgment, DLE and '1', were read before packet 2 went out. Packet 1 is
  // then released, which leaves one outstanding at the end.
  EXPECT_EQ(t.wire.at, 2u);
  EXPECT_EQ(Hex(t.wire.out), Hex(Frame(2, "N")));
  EXPECT_EQ(t.l->outstandingCount, 1);
}

TEST(BPlusWindow, EnquiryReplyMustBeConfirmedBeforeResend) {
  for (int resend : {1, 0}) {
    SCOPED_TRACE(resend ? "resend on reply" : "no resend");
    TestLink t;
    t.l->sendBuffer[0] = 'N';
    ASSERT_EQ(SendDataPacket(t.l, 1), 1);  // packet 1 outstanding
    // Kept so that the resend can be compared byte for byte, including its packet number.
    const std::string packet = t.wire.out;
    t.wire.out.clear();
    t.Timeout();
    // The number 0 precedes packet 1, so this reply says that the remote has not taken it. A
    // single such reply may be an old one, hence the need for a second.
    t.Feed(Ack(0));  // the first reply: handled as an ack, releases nothing
    t.Timeout();     // no second reply yet: ask again
    t.Feed(Ack(0) + Ack(0));  // two equal replies: confirmed
    t.Feed(Ack(1));
    int r = ReceivePacket(t.l, 0, 1, resend);
    if (resend) {
      EXPECT_EQ(r, 1);
      // Each of the two timeouts sends a pair of ENQs, and the packet follows only after the two
      // equal replies. The last acknowledgment then releases it and the call returns 1.
      EXPECT_EQ(Hex(t.wire.out), Hex("\x05\x05\x05\x05" + packet));
      EXPECT_EQ(t.l->outstandingCount, 0);
    } else {
      // Without permission to resend, the call returns 0 and leaves the packet outstanding.
      EXPECT_EQ(r, 0);
      EXPECT_EQ(Hex(t.wire.out), Hex("\x05\x05\x05\x05"));
      EXPECT_EQ(t.l->outstandingCount, 1);
    }
  }
}

// A port that refuses bytes: a byte is offered three times in all, then given up, and nothing
// more of the packet is offered until the link is reset; a cancel ends the offers at once.
TEST(BPlusWindow, RefusedBytesAreGivenUp) {
  // `offers` counts every attempt, refused ones included, while `out` holds only the bytes taken.
  struct Port {
    int refuse;  // offers refused before the port takes bytes (-1: never)
    bool cancelled;
    int offers = 0;
    std::string out;
  };
  // The frame is eight bytes: DLE, B, 1, N, a, b, ETX and the checksum. Its first byte is taken at
  // the third offer and the other seven at their first, hence 3 + 7.
  struct Case {
    const char* name;
    int refuse;
    bool cancelled;
    int offers;         // offers of the whole packet
    std::string wire;   // what reached the line
  } cases[] = {
      {"two refusals, then taken", 2, false, 3 + 7, Frame(1, "Nab")},
      {"never taken", -1, false, 3, ""},
      {"never taken, cancelled", -1, true, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLink t;
    Port port{c.refuse, c.cancelled, 0, {}};
    t.l->context = &port;
    // A lambda without captures converts to the plain function pointer the link holds, so the port
    // has to be reached through `context`.
    t.l->writeByte = [](void* p, int b) {
      Port& q = *static_cast<Port*>(p);
      ++q.offers;
      if (q.refuse < 0 || q.offers <= q.refuse) return 0;
      q.out.push_back(static_cast<char>(b));
      return 1;
    };
    t.l->writeCancelled = [](void* p) { return static_cast<Port*>(p)->cancelled ? 1 : 0; };
    SendPacket(t.l, 3, 1, reinterpret_cast<const uint8_t*>("Nab"));
    EXPECT_EQ(port.offers, c.offers);
    EXPECT_EQ(Hex(port.out), Hex(c.wire));
    // Set once a byte has been given up. It stops the rest of the packet, which is why the count
    // stays at 3 for eight bytes.
    EXPECT_EQ(t.l->outputStalled, c.wire.empty() ? 1 : 0);
    // A reset gives a port that has come back its bytes again.
    ResetLink(t.l, 1, 0);
    // The port takes everything from here on, so what decides whether the acknowledgment gets out
    // is the reset.
    port.refuse = 0;
    port.out.clear();
    SendAck(t.l);
    EXPECT_EQ(Hex(port.out), Hex("\x10" "0"));
  }
}

TEST(BPlusTransport, AnswerEnquiry) {
  for (int plus : {0, 1}) {
    TestLink t(0, plus);
    // Any number other than 0 would do: the reply must carry 0 and the link must be back at 0
    // afterwards. With plus enabled, DLE and two plus signs come first.
    t.l->sequence = 6;
    AnswerEnquiry(t.l);
    EXPECT_EQ(Hex(t.wire.out), Hex(plus ? "\x10++\x10" "0" : "\x10" "0"));
    EXPECT_EQ(t.l->sequence, 0);
  }
}

// The host's plus packet is accepted as number 1; the engine answers with its own as number 2.
struct Exchange {
  TestLink t;
  int result = -1;
  std::string sent;  // the engine's plus packet contents
  explicit Exchange(const std::vector<uint8_t>& host, bool acked = true) {
    // The state a link is in after accepting packet 1; the host's contents are copied in as if
    // they had just been received.
    t.l->sequence = 1;
    std::copy(host.begin(), host.end(), t.l->receiveBuffer);
    t.l->receivedLength = static_cast<int>(host.size());
    // The wire is a script, so the acknowledgment of the engine's packet 2 must be queued before
    // the exchange starts. Without it the exchange runs into timeouts.
    if (acked) t.Feed(Ack(2));
    result = ExchangeTransportParameters(t.l);
    // Decode the frame: DLE B digit, contents up to a raw ETX.
    std::string w = t.wire.out;
    for (size_t i = 3; i < w.size() && w[i] != '\x03'; ++i) {
      if (w[i] == '\x10') {
        unsigned char x = static_cast<unsigned char>(w[++i]);
        // Reverses the quoting: 0x43 gives 0x03, and 0x71, being at least 0x60, gives 0x91.
        sent.push_back(static_cast<char>(x >= 0x60 ? x + 0x20 : x - 0x40));
      } else {
        sent.push_back(w[i]);
      }
    }
  }
};

// Bytes 7 to 14 are a bit map of the bytes to quote, highest bit first: 0x80 in byte 7 stands for
// NUL and 0x40 in byte 13 for 0x91. Byte 15 is the recovery setting, so a length of 15 keeps the
// whole map but cuts off just before recovery.
std::vector<uint8_t> HostPacket(uint8_t window, uint8_t blocks, uint8_t check, size_t length = 18) {
  std::vector<uint8_t> p = {'+', window, window, blocks, check, 1, 0, 0x14, 0x00, 0xD4, 0x00, 0, 0, 0, 0, 2, 0, 1};
  p.resize(length);
  return p;
}

TEST(BPlusTransport, DefaultPacketIsQuotedThroughout) {
  Exchange e(HostPacket(2, 4, 1));
  ASSERT_EQ(e.result, 1);
  EXPECT_EQ(Hex(e.sent), Hex(sim::Bytes({0x2B, 0x02, 0x02, 0x04, 0x01, 0x01, 0x00, 0x14, 0x00, 0xD4, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x02, 0x00, 0x01})));
  EXPECT_EQ(e.t.wire.out.substr(0, 3), "\x10" "B2");
  const std::string& w = e.t.wire.out;
  // Starts after DLE, B and the number. The ETX is still inside the range, so it is allowed along
  // with the DLE that introduces a quoted byte.
  for (size_t i = 3; i + 2 < w.size(); ++i)  // before ETX and the checksum byte
    if (static_cast<unsigned char>(w[i]) < 0x20) {
      EXPECT_TRUE(w[i] == '\x10' || w[i] == '\x03') << i;
    }
  EXPECT_EQ(e.t.l->quoteAll, 0);
  // 0x01 is not in the default set, so it would still need quoting here if quote-all had stayed
  // on.
  EXPECT_FALSE(NeedsQuote(e.t.l, 0x01)) << "quote-all ends with the exchange";
}

TEST(BPlusTransport, CombinationRules) {
  // Takes the packet by value, so each case changes a copy of its own.
  auto with = [](std::vector<uint8_t> p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
  };
  // The buffer is 128 bytes a block plus one: 4 gives 513, 2 gives 257, and 0, counted as 1, gives
  // 129; larger requests are held at 4. In the 15-byte case byte 7 asks for NUL as well, which
  // must have no effect because the packet is too short for its map to be merged.
  struct Case {
    const char* name;
    std::vector<uint8_t> host;
    int window, bufferSize, crc, recovery;
    bool quotesNul, quotes91;
    int levelByte;
  } cases[] = {
      {"block size 8 keeps 513", HostPacket(2, 8, 1), 2, 513, 1, 2, false, false, 1},
      {"block size 2 gives 257", HostPacket(2, 2, 1), 2, 257, 1, 2, false, false, 1},
      {"block size 0 counts as 1", HostPacket(2, 0, 1), 2, 129, 1, 2, false, false, 1},
      {"window 0", HostPacket(0, 4, 1), 0, 513, 1, 2, false, false, 1},
      {"window 1", HostPacket(1, 4, 1), 1, 513, 1, 2, false, false, 1},
      {"window 5 gives 2", HostPacket(5, 4, 1), 2, 513, 1, 2, false, false, 1},
      {"check 0 keeps the checksum", HostPacket(2, 4, 0), 2, 513, 0, 2, false, false, 1},
      {"any nonzero check gives CRC", HostPacket(2, 4, 7), 2, 513, 1, 2, false, false, 1},
      {"15 bytes: no recovery, no merging", with(HostPacket(2, 4, 1, 15), 7, 0x94), 2, 513, 1, 0, false, false, 1},
      {"byte 7 = 0x80 quotes NUL", with(HostPacket(2, 4, 1), 7, 0x80), 2, 513, 1, 2, true, false, 1},
      {"byte 13 bit 0x40 quotes 0x91", with(HostPacket(2, 4, 1), 13, 0x40), 2, 513, 1, 2, false, true, 1},
      {"recovery 1", with(HostPacket(2, 4, 1), 15, 1), 2, 513, 1, 1, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange e(c.host);
    ASSERT_EQ(e.result, 1);
    BPlusLink* l = e.t.l;
    EXPECT_EQ(l->sendWindow, c.window);
    EXPECT_EQ(l->bufferSize, c.bufferSize);
    EXPECT_EQ(l->crcMode, c.crc);
    EXPECT_EQ(l->downloadRecovery, c.recovery);
    EXPECT_EQ(NeedsQuote(l, 0x00), c.quotesNul);
    EXPECT_EQ(NeedsQuote(l, 0x91), c.quotes91);
    // Must stop the test if it fails, as the next line reads index 5.
    ASSERT_GE(e.sent.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(e.sent[5]), c.levelByte);
  }
}

TEST(BPlusTransport, UnacknowledgedExchangeKeepsTheOldValues) {
  // Window 1, a 257-byte buffer and CRC all differ from what the link starts with, so any of them
  // taken over too early would show below.
  std::vector<uint8_t> host = HostPacket(1, 2, 1);
  host[7] = 0x80;  // asks for NUL
  Exchange e(host, false);
  EXPECT_EQ(e.result, 0);
  EXPECT_EQ(e.t.l->crcMode, 0);
  EXPECT_EQ(e.t.l->bufferSize, 513);
  EXPECT_EQ(e.t.l->sendWindow, 0);
  EXPECT_EQ(e.t.l->downloadRecovery, 2) << "set before the exchange completes";
  EXPECT_TRUE(NeedsQuote(e.t.l, 0x00)) << "merged before the exchange completes";
  // Quote-all must end on the failing path too, or every later packet would go out fully quoted.
  EXPECT_EQ(e.t.l->quoteAll, 0);
}

TEST(BPlusTransport, QuoteLevelOfTheCurrentSet) {
  // Level 1 is the default set and 0 adds just NUL. A byte such as 0x91 or 0x93 gives 2, with or
  // without NUL, and 0x01 or 0x85 raises it to 3.
  struct Case {
    std::vector<uint8_t> extra;
    int level;
  } cases[] = {{{}, 1}, {{0x00}, 0}, {{0x91}, 2}, {{0x00, 0x93}, 2}, {{0x01}, 3}, {{0x85}, 3}};
  for (const Case& c : cases) {
    TestLink t;
    // The low five bits choose the entry and the range chooses the bit: 0x85 sets 0x10 in entry 5.
    for (uint8_t b : c.extra) t.l->quoteTable[b & 0x1F] |= b < 0x20 ? 0x01 : 0x10;
    EXPECT_EQ(QuoteLevelByte(t.l), c.level);
  }
}

TEST(BPlusDecimal, ParseAndFormat) {
  EXPECT_EQ(ParseDecimal("12345"), 12345);
  // Parsing stops at the first character that is not a digit and keeps what it has; with no digits
  // at all the result is 0.
  EXPECT_EQ(ParseDecimal("-17x"), -17);
  EXPECT_EQ(ParseDecimal("abc"), 0);
  EXPECT_EQ(ParseDecimal(""), 0);
  for (uint32_t v : {0u, 7u, 1000u, 65535u, 4294967295u}) {
    uint8_t buf[12];
    // The filler makes a stray write visible: the longest value, 4294967295, takes ten of the
    // twelve bytes, so the byte at `end` is still inside the buffer.
    std::memset(buf, 0xEE, sizeof buf);
    // Returns the position after the last digit, which is the only way to know the length, as the
    // text is not terminated.
    uint8_t* end = FormatDecimal(buf, v);
    std::string text(reinterpret_cast<char*>(buf), static_cast<size_t>(end - buf));
    EXPECT_EQ(text, std::to_string(v));
    EXPECT_EQ(*end, 0xEE) << "no terminator written";
  }
}

}  // namespace
}  // namespace tarsel::bplus::test
