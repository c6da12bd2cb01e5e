// The ZModem receiver against a scripted sender on the simulated line.
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/host_link.h"
#include "zm_peer.h"
#include "zmodem/zmodem_receiver.h"

namespace tarsel::zmtest {
namespace {

using namespace tarsel::zm;

std::string Info(const std::string& name, const std::string& text) { return name + '\0' + text + '\0'; }

// A receiver session with its files in a temporary directory.
struct Receiving {
  explicit Receiving(uint32_t baud = 115200, sim::LineModel toReceiver = {}) : r(baud, {}, toReceiver) {
    r.station.host.direction = kDirectionReceive;
    r.station.host.receiveDir = dir.path;
  }
  void Run(const std::function<void(PeerLink&)>& peer) {
    r.Run([this](Session& s) {
      s.options = ParseServerArguments(options);
      result = ZModemReceive(s);
    }, peer);
  }
  std::vector<std::string> options;  // the words after the handle
  std::vector<std::string> Texts() const { return r.station.host.StatusTexts(); }
  bool HasText(const std::string& t) const {
    auto v = Texts();
    return std::find(v.begin(), v.end(), t) != v.end();
  }
  Rig r;
  TempDir dir;
  uint16_t result = 0x1234;
};

// The peer's side of a start-up: takes the ZRINIT, sends the file header, returns the reply.
WireHeader OfferFile(PeerLink& l, const std::string& info) {
  WireHeader init = l.ReadHeader();
  EXPECT_EQ(init.type, ZRINIT);
  EXPECT_EQ(init.encoding, 'B');
  EXPECT_EQ(init.position, Flags(CANFDX | CANOVIO));  // buffer 0, no CRC-32
  l.Send(BinHeader(ZFILE, 0) + Subpacket(info, ZCRCW));
  return l.ReadHeader();
}

// Takes the ZRINIT after a file and ends the batch with ZFIN / "OO".
void EndBatch(PeerLink& l) {
  EXPECT_EQ(l.ReadHeader().type, ZRINIT);
  l.Send(HexHeader(ZFIN, 0));
  EXPECT_EQ(l.ReadHeader().type, ZFIN);
  l.Send("OO");
}

TEST(ZmReceiver, ResumesAFileThatExistsAndAppends) {
  Receiving t;
  std::string old = RandomBytes(1000, 1), rest = RandomBytes(2000, 2);
  t.dir.Write("r.bin", old);
  t.Run([&](PeerLink& l) {
    WireHeader pos = OfferFile(l, Info("r.bin", "3000 0"));
    EXPECT_EQ(pos.type, ZRPOS);
    EXPECT_EQ(pos.position, 1000u);
    l.Send(BinHeader(ZDATA, 1000) + Subpacket(rest.substr(0, 1024), ZCRCG) + Subpacket(rest.substr(1024), ZCRCE) +
           BinHeader(ZEOF, 3000));
    EndBatch(l);
  });
  EXPECT_EQ(t.result, 0);
  EXPECT_TRUE(t.dir.Read("r.bin") == old + rest);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 1);
  EXPECT_TRUE(t.HasText("Ending file transfer"));
}

// A local file at least as long as the announced one is no partial copy: it is never resumed
// (a position at or past the sender's end), the sender is asked to skip it and it stays as it was.
TEST(ZmReceiver, ExistingFileIsResumedOnlyWhenShorterThanAnnounced) {
  struct Case {
    const char* announced;
    int reply;
  } cases[] = {{"1001 0", ZRPOS}, {"1000 0", ZSKIP}, {"900 0", ZSKIP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    Receiving t;
    std::string old = RandomBytes(1000, 3);
    t.dir.Write("r.bin", old);
    t.Run([&](PeerLink& l) {
      WireHeader h = OfferFile(l, Info("r.bin", c.announced));
      if (h.type == ZRPOS) {  // the start-up's ZSKIP for a refused file comes in place of the ZRPOS
        EXPECT_EQ(h.position, 1000u);
        l.Send(BinHeader(ZDATA, 1000) + Subpacket("x", ZCRCE) + BinHeader(ZEOF, 1001));
      }
      EXPECT_EQ(h.type, c.reply);
      EndBatch(l);
    });
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), c.reply == ZRPOS ? 1 : 0);
    EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), c.reply == ZRPOS ? 0 : 1);
    EXPECT_TRUE(t.dir.Read("r.bin") == (c.reply == ZRPOS ? old + "x" : old));
    EXPECT_EQ(t.HasText(kZmNotPartialText), c.reply == ZSKIP);
  }
}

// Data subpackets of 8 KiB (browser-terminal senders send nothing shorter) are taken with the
// host's extensions, and refused beyond that; without them 1 KiB is the limit.
TEST(ZmReceiver, LongSubpacketsOnlyWithTheExtensions) {
  struct Case {
    bool extensions;
    size_t length;
    bool taken;
  } cases[] = {{true, 8192, true}, {true, 8193, false}, {false, 1024, true}, {false, 1025, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.extensions ? " with" : " without"));
    Receiving t;
    if (c.extensions) t.options = {kArgZModemExtensions};
    std::string data = RandomBytes(c.length, 4);
    bool repositioned = false;
    t.Run([&](PeerLink& l) {
      EXPECT_EQ(OfferFile(l, Info("l.bin", std::to_string(c.length) + " 0")).type, ZRPOS);
      l.Send(BinHeader(ZDATA, 0) + Subpacket(data, ZCRCE) + BinHeader(ZEOF, static_cast<uint32_t>(c.length)));
      WireHeader h = l.ReadHeader();
      repositioned = h.type == ZRPOS;
      if (repositioned) l.Send(std::string(10, '\x18'));  // the test ends here
      else EXPECT_EQ(h.type, ZRINIT);
      if (!repositioned) {
        l.Send(HexHeader(ZFIN, 0));
        EXPECT_EQ(l.ReadHeader().type, ZFIN);
        l.Send("OO");
      }
    });
    EXPECT_EQ(!repositioned, c.taken);
    EXPECT_EQ(t.HasText(kZmTooLongText), !c.taken);
    if (c.taken) {
      EXPECT_TRUE(t.dir.Read("l.bin") == data);
    }
  }
}

TEST(ZmReceiver, WrongDataPositionSendsAttentionAndRepositions) {
  Receiving t;
  std::string data = RandomBytes(300, 3);
  t.Run([&](PeerLink& l) {
    EXPECT_EQ(l.ReadHeader().type, ZRINIT);
    l.Send(BinHeader(ZSINIT, 0) + Subpacket("ATTN", ZCRCW));
    WireHeader ack = l.ReadHeader();
    EXPECT_EQ(ack.type, ZACK);
    EXPECT_EQ(ack.position, 1u);
    l.Send(BinHeader(ZFILE, 0) + Subpacket(Info("w.bin", "300"), ZCRCW));
    EXPECT_EQ(l.ReadHeader().type, ZRPOS);
    l.Send(BinHeader(ZDATA, 500) + Subpacket("not this", ZCRCE));
    WireHeader again = l.ReadHeader();
    EXPECT_EQ(again.type, ZRPOS);
    EXPECT_EQ(again.position, 0u);
    EXPECT_NE(again.skipped.find("ATTN"), std::string::npos) << sim::Hex(again.skipped);
    // A damaged subpacket: counted, named, attention, and a new ZRPOS at the same place.
    std::string bad = Subpacket(data.substr(0, 100), ZCRCG);
    bad[10] ^= 0x01;
    if ((bad[10] & 0x60) == 0) bad[10] = 'x';
    l.Send(BinHeader(ZDATA, 0) + bad);
    WireHeader third = l.ReadHeader();
    EXPECT_EQ(third.type, ZRPOS);
    EXPECT_EQ(third.position, 0u);
    EXPECT_NE(third.skipped.find("ATTN"), std::string::npos);
    l.Send(BinHeader(ZDATA, 0) + Subpacket(data, ZCRCE) + BinHeader(ZEOF, 300));
    EndBatch(l);
  });
  EXPECT_EQ(t.result, 0);
  EXPECT_TRUE(t.dir.Read("w.bin") == data);
  auto texts = t.Texts();
  auto it = std::find(texts.begin(), texts.end(), "errorCount++");
  ASSERT_NE(it, texts.end());
  EXPECT_TRUE(*(it + 1) == "Bad CRC" || *(it + 1) == "Bad data subpacket") << *(it + 1);
}

TEST(ZmReceiver, OlderFramesStillOnTheirWayAreNotAnsweredTwice) {
  Receiving t;
  std::string data = RandomBytes(600, 8);
  t.Run([&](PeerLink& l) {
    EXPECT_EQ(OfferFile(l, Info("o.bin", "600")).position, 0u);
    l.Send(BinHeader(ZDATA, 0) + Subpacket(data.substr(0, 300), ZCRCE));
    // The sender restarted at 0 for a request the receiver made twice: the repeat frame is late.
    l.Send(BinHeader(ZDATA, 0) + Subpacket(data.substr(0, 300), ZCRCE));
    WireHeader ask = l.ReadHeader();
    EXPECT_EQ(ask.type, ZRPOS);
    EXPECT_EQ(ask.position, 300u);
    l.Send(BinHeader(ZDATA, 0) + Subpacket(data.substr(0, 300), ZCRCE));  // another echo: no new ZRPOS
    EXPECT_EQ(l.ReadHeader(5000).type, -1);
    l.Send(BinHeader(ZDATA, 300) + Subpacket(data.substr(300), ZCRCE) + BinHeader(ZEOF, 600));
    EndBatch(l);
  });
  EXPECT_EQ(t.result, 0);
  EXPECT_TRUE(t.dir.Read("o.bin") == data);
}

// The sender restarted more than once for one request (a line that holds much data in flight),
// and the ZRPOS that answers its first older frame is lost on the way back. The peer acts as sz
// does, seen from the wire: it streams each restart to its ZEOF and then waits silently up to a
// minute, reading the reverse channel. The next older frame is not answered (no restart echo),
// and the receiver asks again once the line has been quiet for its header wait, well within the
// sender's own wait, so the file completes.
TEST(ZmReceiver, LostRepositionAfterOlderFramesIsAskedAgainBeforeTheSenderGivesUp) {
  Receiving t;
  std::string data;
  for (int i = 0; i < 6144; ++i) data += static_cast<char>('a' + i % 23);  // no header look-alikes
  auto stream = [&](size_t from) {
    std::string f = BinHeader(ZDATA, static_cast<uint32_t>(from));
    for (size_t at = from; at < data.size(); at += 1024)
      f += Subpacket(data.substr(at, 1024), at + 1024 < data.size() ? ZCRCG : ZCRCE);
    return f + BinHeader(ZEOF, static_cast<uint32_t>(data.size()));
  };
  uint32_t lostAt = 0, askedAgainAt = 0;
  t.Run([&](PeerLink& l) {
    EXPECT_EQ(OfferFile(l, Info("l.bin", "6144")).position, 0u);
    std::string damaged = Subpacket(data.substr(1024, 1024), ZCRCG);
    damaged[100] ^= 0x01;
    l.Send(BinHeader(ZDATA, 0) + Subpacket(data.substr(0, 1024), ZCRCG) + damaged);
    WireHeader first = l.ReadHeader();
    EXPECT_EQ(first.type, ZRPOS);
    EXPECT_EQ(first.position, 1024u);
    // Three restarts at 1024 reach the receiver; the first brings the file to 3072 (its third
    // subpacket ends the frame early, as a ZCRCE does), the other two are older frames.
    l.Send(BinHeader(ZDATA, 1024) + Subpacket(data.substr(1024, 1024), ZCRCG) +
           Subpacket(data.substr(2048, 1024), ZCRCE));
    l.Send(stream(1024) + stream(1024));
    WireHeader lost = l.ReadHeader();  // the sender never sees this one
    EXPECT_EQ(lost.type, ZRPOS);
    EXPECT_EQ(lost.position, 3072u);
    lostAt = l.peer().NowMs();
    WireHeader again = l.ReadHeader(57000);  // sz's own wait before it gives up
    askedAgainAt = l.peer().NowMs();
    EXPECT_EQ(again.type, ZRPOS);
    EXPECT_EQ(again.position, 3072u);
    if (again.type != ZRPOS) return;
    l.Send(stream(3072));
    EndBatch(l);
  });
  EXPECT_EQ(t.result, 0);
  EXPECT_TRUE(t.dir.Read("l.bin") == data);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 1);
  // Asked again after the header wait, not at once for the second older frame.
  EXPECT_GE(askedAgainAt - lostAt, 10000u);
  EXPECT_LE(askedAgainAt - lostAt, 13000u);
}

TEST(ZmReceiver, FrameEndsAreAnsweredAsTheyAsk) {
  Receiving t;
  std::string a(100, 'a'), b(100, 'b'), c(100, 'c'), d(100, 'd');
  t.Run([&](PeerLink& l) {
    EXPECT_EQ(OfferFile(l, Info("q.bin", "400")).position, 0u);
    EXPECT_EQ(l.Raw(1, 1000), "\x11");  // the XON that ends the hex ZRPOS
    l.Send(BinHeader(ZDATA, 0) + Subpacket(a, ZCRCG));
    EXPECT_EQ(l.Raw(1, 3000), "");  // ZCRCG: nothing
    l.Send(Subpacket(b, ZCRCQ));
    WireHeader q = l.ReadHeader();
    EXPECT_EQ(q.type, ZACK);
    EXPECT_EQ(q.position, 200u);
    EXPECT_EQ(l.Raw(1, 3000), "");  // a hex ZACK carries no XON of its own
    l.Send(Subpacket(c, ZCRCW));
    WireHeader w = l.ReadHeader();
    EXPECT_EQ(w.type, ZACK);
    EXPECT_EQ(w.position, 300u);
    EXPECT_EQ(l.Raw(1, 3000), "\x11");  // ZCRCW: ZACK, then XON
    l.Send(BinHeader(ZDATA, 300) + Subpacket(d, ZCRCE));
    EXPECT_EQ(l.Raw(1, 3000), "");  // ZCRCE: nothing
    l.Send(BinHeader(ZEOF, 250));   // a ZEOF at the wrong place is ignored
    EXPECT_EQ(l.Raw(1, 5000), "");
    l.Send(BinHeader(ZEOF, 400));
    EndBatch(l);
  });
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.dir.Read("q.bin"), a + b + c + d);
}

TEST(ZmReceiver, FreeCountAndEscapedControls) {
  Receiving t;
  std::string data = RandomBytes(500, 5);
  t.Run([&](PeerLink& l) {
    EXPECT_EQ(l.ReadHeader().type, ZRINIT);
    l.Send(HexHeader(ZFREECNT, 0));
    WireHeader free = l.ReadHeader();
    EXPECT_EQ(free.type, ZACK);
    EXPECT_EQ(free.position, 0xFFFFFFFFu);
    l.Send(BinHeader(ZSINIT, Flags(TESCCTL)) + Subpacket("", ZCRCW));
    EXPECT_EQ(l.ReadHeader().type, ZACK);
    l.Send(BinHeader(ZFILE, 0) + Subpacket(Info("e.bin", "500"), ZCRCW));
    EXPECT_EQ(l.ReadHeader().type, ZRPOS);
    // Every control character of the data is escaped by the peer; raw ones are line noise now.
    std::string sp = Subpacket(data, ZCRCE), noisy;
    for (size_t i = 0; i < sp.size(); ++i) {
      noisy += sp[i];
      if (i % 7 == 3) noisy += std::string("\x01\x0d\x8a", 3);
    }
    l.Send(BinHeader(ZDATA, 0) + noisy + BinHeader(ZEOF, 500));
    EndBatch(l);
  });
  EXPECT_EQ(t.result, 0);
  EXPECT_TRUE(t.dir.Read("e.bin") == data);
}

TEST(ZmReceiver, CommandIsNeverRunAndAnsweredWithComplUntilFin) {
  Receiving t;
  std::string marker = t.dir.path + "/ran";
  t.Run([&](PeerLink& l) {
    EXPECT_EQ(l.ReadHeader().type, ZRINIT);
    l.Send(BinHeader(ZCOMMAND, 0) + Subpacket("touch " + marker + std::string(1, '\0'), ZCRCW));
    WireHeader c1 = l.ReadHeader(), c2 = l.ReadHeader(30000);
    EXPECT_EQ(c1.type, ZCOMPL);
    EXPECT_EQ(c2.type, ZCOMPL);  // repeated while no ZFIN comes
    l.Send(HexHeader(ZFIN, 0));
    WireHeader fin = l.ReadHeader(30000);
    while (fin.type == ZCOMPL) fin = l.ReadHeader(30000);
    EXPECT_EQ(fin.type, ZFIN);
    l.Send("OO");
  });
  EXPECT_EQ(t.result, 0);
  EXPECT_FALSE(t.dir.Exists("ran"));
}

TEST(ZmReceiver, TwentyTimeoutsAreAbsorbedAndTheTwentyFirstFails) {
  Receiving t;
  int positions = 0;
  t.Run([&](PeerLink& l) {
    EXPECT_EQ(OfferFile(l, Info("t.bin", "10")).type, ZRPOS);
    ++positions;
    for (;;) {  // stay silent: every 10 s the receiver asks again
      WireHeader h = l.ReadHeader(15000);
      if (h.type != ZRPOS) break;
      ++positions;
    }
  });
  EXPECT_EQ(positions, 21);
  EXPECT_EQ(t.result, 0xFFFF);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), 1);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 0);
  EXPECT_TRUE(t.dir.Exists("t.bin"));  // created (empty) and kept
}

TEST(ZmReceiver, StartUpGivesUpAfterFifteenAttempts) {
  Receiving t;
  int inits = 0;
  t.Run([&](PeerLink& l) {
    while (l.ReadHeader(15000).type == ZRINIT) ++inits;
  });
  EXPECT_EQ(inits, 15);
  EXPECT_EQ(t.result, 0xFFFF);
}

// A host's start timeout decides how long the first start-up waits for a sender: 200 s is not cut
// at the fixed 150 s, and 0 waits until the host stops the session.
TEST(ZmReceiver, StartTimeoutFromTheHostGovernsTheStartUp) {
  struct Case {
    const char* option;
    uint32_t quitAtMs;          // 0: none
    uint32_t minLastMs, maxLastMs;  // when the last ZRINIT went out
  } cases[] = {
      {"--start-timeout=200", 0, 190000, 201000},
      {"--start-timeout=0", 400000, 390000, 401000},
      {"--start-timeout=5", 0, 0, 1000},  // the first attempt is still made in full
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Receiving t;
    t.options = {c.option};
    if (c.quitAtMs) t.r.station.host.PostAt(c.quitAtMs, kWmQuit);
    uint32_t lastInit = 0;
    t.Run([&](PeerLink& l) {
      while (l.ReadHeader(15000).type == ZRINIT) lastInit = t.r.world.NowMs();
    });
    EXPECT_GE(lastInit, c.minLastMs);
    EXPECT_LE(lastInit, c.maxLastMs);
    EXPECT_EQ(t.result, 0xFFFF);
  }
}

// After the batch the receiver waits for the sender's "OO" 10 s in all, sending ZFIN again on the
// way; a sender that never says "OO" (it was lost) does not hold a complete session longer.
TEST(ZmReceiver, FinishWaitsTenSecondsInAllForOverAndOut) {
  struct Case {
    const char* name;
    int ooAfterMs;  // after the receiver's first ZFIN; -1: never
    int fins;       // ZFIN headers the receiver sends
    uint32_t minMs, maxMs;  // from its first ZFIN to the end of the session
  } cases[] = {
      {"OO at once", 0, 1, 0, 1000},
      {"OO late: a second ZFIN went out first", 5000, 2, 5000, 6000},
      {"never OO", -1, 3, 9900, 10100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiving t;
    int fins = 0;
    uint32_t firstFinMs = 0, endMs = 0;
    t.r.Run(
        [&](Session& s) {
          t.result = ZModemReceive(s);
          endMs = t.r.world.NowMs();
        },
        [&](PeerLink& l) {
          EXPECT_EQ(l.ReadHeader().type, ZRINIT);
          l.Send(HexHeader(ZFIN, 0));
          EXPECT_EQ(l.ReadHeader().type, ZFIN);
          firstFinMs = l.peer().NowMs();
          ++fins;
          if (c.ooAfterMs >= 0) {
            for (uint32_t at = firstFinMs + static_cast<uint32_t>(c.ooAfterMs); l.peer().NowMs() < at;) {
              WireHeader h = l.ReadHeader(at - l.peer().NowMs());
              if (h.type == ZFIN) ++fins;
            }
            l.Send("OO");
          }
          while (l.ReadHeader(120000).type == ZFIN) ++fins;
        });
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(fins, c.fins);
    EXPECT_GE(endMs - firstFinMs, c.minMs);
    EXPECT_LE(endMs - firstFinMs, c.maxMs);
  }
}

TEST(ZmReceiver, FileThatCannotBeCreatedIsSkippedAndTheBatchGoesOn) {
  Receiving t;
  t.r.station.host.choosePath = [&](const std::string& name) {
    return name == "a.bin" ? t.dir.path + "/no/such/dir/a.bin" : t.dir.path + "/" + name;
  };
  t.Run([&](PeerLink& l) {
    WireHeader skip = OfferFile(l, Info("a.bin", "5"));
    EXPECT_EQ(skip.type, ZSKIP);
    l.Send(BinHeader(ZFILE, 0) + Subpacket(Info("b.bin", "5"), ZCRCW));
    EXPECT_EQ(l.ReadHeader().type, ZRPOS);
    l.Send(BinHeader(ZDATA, 0) + Subpacket("hello", ZCRCE) + BinHeader(ZEOF, 5));
    EndBatch(l);
  });
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.dir.Read("b.bin"), "hello");
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), 1);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 1);
}

// A write that fails (here: past the file-size limit, as on a full disk) ends the file as failed,
// not the batch: the sender is asked to skip it (ZSKIP) and the batch ends normally.
TEST(ZmReceiver, FailedWriteSkipsTheFileAndTheBatchGoesOn) {
  Receiving t;
  sim::FileSizeLimit full(50);
  std::vector<int> headers;
  t.Run([&](PeerLink& l) {
    EXPECT_EQ(OfferFile(l, Info("full.bin", "100")).type, ZRPOS);
    l.Send(BinHeader(ZDATA, 0) + Subpacket(std::string(100, 'z'), ZCRCE) + BinHeader(ZEOF, 100));
    headers.push_back(l.ReadHeader().type);
    l.Send(HexHeader(ZFIN, 0));
    for (int i = 0; i < 4 && headers.back() != ZFIN; ++i) headers.push_back(l.ReadHeader().type);
    l.Send("OO");
  });
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers.front(), ZSKIP);
  EXPECT_EQ(headers.back(), ZFIN);
  EXPECT_EQ(t.result, 0);
  EXPECT_TRUE(t.HasText("Write error"));
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), 1);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 0);
}

// A write that fails while the data streams, not only at the close (the file's stream buffer meets
// the full disk once it fills, so more than the buffer is sent): the file fails there, before any
// ZEOF, the sender is asked to skip it, and the next file of the batch (smaller than the limit)
// arrives.
TEST(ZmReceiver, WriteFailingMidDataSkipsTheFileAndTheNextArrives) {
  Receiving t;
  sim::FileSizeLimit full(50);
  const int kSubpackets = static_cast<int>(kZmFileBufferSize / 1024) + 16;
  WireHeader afterData;
  t.Run([&](PeerLink& l) {
    EXPECT_EQ(OfferFile(l, Info("full.bin", std::to_string(kSubpackets * 1024))).type, ZRPOS);
    std::string frame = BinHeader(ZDATA, 0);
    // Letters only: the rest of the frame, read as noise by the receiver's header hunt after the
    // failure, then holds nothing that looks like the start of a header.
    for (int i = 0; i < kSubpackets; ++i) frame += Subpacket(std::string(1024, static_cast<char>('a' + i % 26)), ZCRCG);
    l.Send(frame);  // no ZEOF: whatever the receiver says next, it says about the data
    afterData = l.ReadHeader();
    l.Send(BinHeader(ZFILE, 0) + Subpacket(Info("ok.bin", "5"), ZCRCW));
    EXPECT_EQ(l.ReadHeader().type, ZRPOS);
    l.Send(BinHeader(ZDATA, 0) + Subpacket("after", ZCRCE) + BinHeader(ZEOF, 5));
    EndBatch(l);
  });
  EXPECT_EQ(afterData.type, ZSKIP);
  EXPECT_EQ(t.result, 0);
  EXPECT_TRUE(t.HasText("Write error"));
  EXPECT_EQ(t.dir.Read("ok.bin"), "after");
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), 1);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 1);
  // The failure came during the data: fewer subpackets were booked than were sent.
  EXPECT_LT(t.r.station.host.Count(HC_BYTES_DONE), kSubpackets);
}

TEST(ZmReceiver, FileInformationNamesAndSizes) {
  struct Case {
    const char* name;
    std::string info;
    std::string announced;
    std::vector<uint32_t> sizes;  // HC_TOTAL_SIZE values
    const char* timeText;
  } cases[] = {
      {"length, octal time and mode", Info("n.bin", "12345 5753604000 100644"), "n.bin", {12345, 12345},
       "filetime: 800000000"},
      {"no text: slashes and a final dot", Info("dir/sub/name.", ""), "dir_sub_name", {}, nullptr},
      {"directory part reduced", Info("C:\\DATA\\..\\REPORT.TXT", "3"), "REPORT.TXT", {3}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiving t;
    t.Run([&](PeerLink& l) {
      EXPECT_EQ(OfferFile(l, c.info).type, ZRPOS);
      l.Send(BinHeader(ZSKIP, 0));
      EXPECT_EQ(l.ReadHeader().type, ZRINIT);
      l.Send(HexHeader(ZFIN, 0));
      EXPECT_EQ(l.ReadHeader().type, ZFIN);
      l.Send("OO");
    });
    EXPECT_EQ(t.result, 0);
    ASSERT_EQ(t.r.station.host.announced.size(), 1u);
    EXPECT_EQ(t.r.station.host.announced[0], c.announced);
    std::vector<uint32_t> sizes;
    for (const auto& e : t.r.station.host.events)
      if (e.code == HC_TOTAL_SIZE) sizes.push_back(e.value);
    EXPECT_EQ(sizes, c.sizes);
    if (c.timeText) {
      EXPECT_TRUE(t.HasText(c.timeText));
    }
    EXPECT_TRUE(t.dir.Exists(c.announced));
    EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), 1);  // skipped by the sender
  }
}

// On a paced line the receiver reads a streaming sender's subpackets in batches of kilobytes (its
// read hint reaches past the subpacket being read), but never sleeps for bytes a sender that stops
// for a ZACK will not send: after the first window it knows where the sender stops, and the end of
// the file is where the announced length says.
TEST(ZmReceiver, AStreamIsReadInBatchesWithoutWaitingPastTheSendersStops) {
  constexpr uint32_t kRate = 92160;  // 921,600 baud
  struct Case {
    const char* name;
    int window;  // subpackets between ZCRCW stops; 0: one stream to the end
    uint64_t maxReads;
  } cases[] = {{"one stream", 0, 400}, {"ZCRCW every 8 KiB", 8, 800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::LineModel paced;
    paced.bytesPerSecond = kRate;
    Receiving t(kRate * 10, paced);
    const std::string data = RandomBytes(32 * 1024, 21);
    size_t lineBytes = 0;
    uint32_t dataStart = 0, dataEnd = 0;
    t.Run([&](PeerLink& l) {
      WireHeader pos = OfferFile(l, Info("s.bin", std::to_string(data.size()) + " 0"));
      EXPECT_EQ(pos.type, ZRPOS);
      dataStart = l.peer().NowMs();
      std::string frame = BinHeader(ZDATA, 0);
      for (size_t i = 0; i < data.size(); i += 1024) {
        const bool last = i + 1024 == data.size();
        const bool stop = c.window > 0 && (i / 1024 + 1) % c.window == 0;
        frame += Subpacket(data.substr(i, 1024), last ? ZCRCE : stop ? ZCRCW : ZCRCG);
        if (stop && !last) {
          lineBytes += frame.size();
          l.Send(frame);
          WireHeader ack = l.ReadHeader();
          EXPECT_EQ(ack.type, ZACK);
          EXPECT_EQ(ack.position, i + 1024);
          frame = BinHeader(ZDATA, static_cast<uint32_t>(i + 1024));
        }
      }
      frame += BinHeader(ZEOF, static_cast<uint32_t>(data.size()));
      lineBytes += frame.size();
      l.Send(frame);
      EXPECT_EQ(l.ReadHeader().type, ZRINIT);
      dataEnd = l.peer().NowMs();
      l.Send(HexHeader(ZFIN, 0));
      EXPECT_EQ(l.ReadHeader().type, ZFIN);
      l.Send("OO");
    });
    EXPECT_EQ(t.result, 0);
    EXPECT_TRUE(t.dir.Read("s.bin") == data);
    const uint32_t lineMs = static_cast<uint32_t>(lineBytes * 1000 / kRate);
    // The peer's clock starts before the first bytes are on the line. One sleep past the first
    // stop, before the receiver knows the sender's window, fits the margin; a sleep past every
    // stop does not.
    EXPECT_LE(dataEnd - dataStart, lineMs + 20) << "line time " << lineMs << " ms";
    // The simulated line hands over every byte on its own, so each header costs a read per byte;
    // the subpackets of a file take a read each or more when the hint ends at the subpacket.
    EXPECT_LE(t.r.line.a().readsWithData, c.maxReads);
  }
}

}  // namespace
}  // namespace tarsel::zmtest
