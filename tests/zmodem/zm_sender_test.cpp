// The ZModem sender against a scripted receiver on the simulated line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "shell/host_link.h"
#include "zm_peer.h"
#include "zmodem/zmodem_sender.h"

namespace tarsel::zmtest {
namespace {

using namespace tarsel::zm;

struct Sending {
  explicit Sending(uint32_t baud = 115200) : r(baud) { r.station.host.direction = kDirectionSend; }
  std::string Add(const std::string& name, const std::string& content) {
    std::string p = dir.Write(name, content);
    r.station.host.sendPaths.push_back(p);
    return p;
  }
  void Run(const std::function<void(PeerLink&)>& peer) {
    r.Run([this](Session& s) {
      s.options = ParseServerArguments(options);
      s.options.zm.windowFromReceiver = windowFromReceiver;
      result = ZModemSend(s);
    }, peer);
  }
  bool HasText(const std::string& part) const {
    for (const std::string& t : Texts())
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> options;  // the words after the handle
  bool windowFromReceiver = false;   // --zmodem-window=receiver
  std::vector<std::string> Texts() const { return r.station.host.StatusTexts(); }
  // True if `first` is directly followed by `second` somewhere in the status texts.
  bool TextsInOrder(const std::string& first, const std::string& second) const {
    auto t = Texts();
    for (size_t i = 0; i + 1 < t.size(); ++i)
      if (t[i] == first && t[i + 1] == second) return true;
    return false;
  }
  Rig r;
  TempDir dir;
  uint16_t result = 0x1234;
};

// The receiver's side of a start-up: ZRQINIT in, ZRINIT out, the file header and its subpacket in.
WireSubpacket TakeFileHeader(PeerLink& l) {
  EXPECT_EQ(l.ReadHeader().type, ZRQINIT);
  l.Send(HexHeader(ZRINIT, Flags(CANFDX | CANOVIO)));
  WireHeader f = l.ReadHeader();
  EXPECT_EQ(f.type, ZFILE);
  EXPECT_EQ(f.encoding, 'A');
  return l.ReadSubpacket();
}

struct Frame {
  WireHeader header;
  std::vector<WireSubpacket> subs;
};
// One frame: its header (ZDATA, or whatever came) and the subpackets up to ZCRCE or ZCRCW.
Frame ReadFrame(PeerLink& l) {
  Frame f;
  f.header = l.ReadHeader();
  if (f.header.type != ZDATA) return f;
  for (;;) {
    WireSubpacket sp = l.ReadSubpacket();
    f.subs.push_back(sp);
    if (!sp.ok || sp.frameEnd == ZCRCE || sp.frameEnd == ZCRCW) return f;
  }
}

// The end of the batch: ZFIN in, ZFIN out, "OO" in.
void EndBatch(PeerLink& l) {
  EXPECT_EQ(l.ReadHeader().type, ZFIN);
  l.Send(HexHeader(ZFIN, 0));
  EXPECT_EQ(l.Raw(2), "OO");
}

TEST(ZmSender, PollAndWindowSizes) {
  struct Rate {
    uint32_t baud;
    uint16_t pollMs;
  } rates[] = {{9600, 10}, {2400, 25}, {1200, 51}, {300, 58}, {0, 58}, {65535, 10}, {115200, 10}, {4000000, 10}};
  for (const Rate& r : rates) EXPECT_EQ(ZmPollMs(r.baud), r.pollMs) << r.baud;
  struct Window {
    uint64_t length;
    uint16_t current, window;
  } windows[] = {{0, 8192, 1024}, {4096, 8192, 1024}, {4097, 8192, 2048}, {8192, 8192, 2048},
                 {16384, 8192, 4096}, {16385, 8192, 8192}, {100000, 2048, 2048}};
  for (const Window& w : windows) EXPECT_EQ(ZmWindowSizeFor(w.length, w.current), w.window) << w.length;
}

TEST(ZmSender, FileInformationIsTheLastComponentPadded) {
  struct Case {
    const char* path;
    std::string begins;
  } cases[] = {
      {"C:\\DIR\\FILE.TXT", std::string("FILE.TXT\0" "100 777\0", 17)},
      {"/tmp/a/b/c.bin", std::string("c.bin\0" "100 777\0", 14)},
      {"D:FILE.TXT", std::string("FILE.TXT\0" "100 777\0", 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ZmState z;
    std::fill(std::begin(z.txBuffer), std::end(z.txBuffer), 0x55);
    ZmBuildFileInfo(z, c.path, 100, 0777);
    std::string all(reinterpret_cast<char*>(z.txBuffer), sizeof z.txBuffer);
    EXPECT_EQ(sim::Hex(all.substr(0, c.begins.size())), sim::Hex(c.begins));
    EXPECT_EQ(all.find_first_not_of('\0', c.begins.size()), std::string::npos);
  }
}

// With the host's switch the mode follows the time (octal, as the published format has it); a
// name that leaves no room for it sends the header without it.
TEST(ZmSender, FileModeFollowsTheTimeWhenAskedFor) {
  struct Case {
    std::string name;
    std::string begins;
  } cases[] = {
      {"c.bin", std::string("c.bin\0" "100 777 100644\0", 21)},
      {std::string(1012, 'n'), std::string(1012, 'n') + std::string("\0" "100 777\0", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    ZmState z;
    ZmBuildFileInfo(z, c.name.c_str(), 100, 0777);
    ZmAddFileMode(z, 0100644);
    std::string all(reinterpret_cast<char*>(z.txBuffer), sizeof z.txBuffer);
    EXPECT_EQ(sim::Hex(all.substr(0, c.begins.size())), sim::Hex(c.begins));
    EXPECT_EQ(all.find_first_not_of('\0', c.begins.size()), std::string::npos);
  }
}

TEST(ZmSender, SmallFilesSyncAtEveryWindowAndEndWithZcrce) {
  struct Case {
    size_t size;
    std::vector<std::pair<size_t, int>> subpackets;  // length and frame end, in order
  } cases[] = {
      {3000, {{1024, ZCRCW}, {1024, ZCRCW}, {952, ZCRCE}}},
      {2048, {{1024, ZCRCW}, {1024, ZCRCW}, {0, ZCRCE}}},  // a multiple of 1024 ends with an empty ZCRCE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Sending t;
    std::string content = RandomBytes(c.size, 9);
    std::string path = t.Add("s.bin", content);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::string got;
    std::vector<std::pair<size_t, int>> seen;
    WireSubpacket info;
    t.Run([&](PeerLink& l) {
      info = TakeFileHeader(l);
      l.Send(HexHeader(ZRPOS, 0));
      for (;;) {
        Frame f = ReadFrame(l);
        if (f.header.type != ZDATA) {
          EXPECT_EQ(f.header.type, ZEOF);
          EXPECT_EQ(f.header.position, c.size);
          break;
        }
        EXPECT_EQ(f.header.position, got.size());
        for (const WireSubpacket& sp : f.subs) {
          EXPECT_TRUE(sp.ok);
          got += sp.data;
          seen.push_back({sp.data.size(), sp.frameEnd});
        }
        if (f.subs.back().frameEnd == ZCRCW) l.Send(HexHeader(ZACK, static_cast<uint32_t>(got.size())));
      }
      l.Send(HexHeader(ZRINIT, Flags(CANFDX | CANOVIO)));
      EndBatch(l);
    });
    EXPECT_EQ(t.result, 0);
    EXPECT_TRUE(got == content);
    EXPECT_EQ(seen, c.subpackets);
    ASSERT_EQ(info.data.size(), 1024u);
    char text[64];
    int n = std::snprintf(text, sizeof text, "s.bin%c%zu %lo%c", 0, c.size, static_cast<unsigned long>(st.st_mtime), 0);
    EXPECT_EQ(sim::Hex(info.data.substr(0, static_cast<size_t>(n))), sim::Hex(std::string(text, static_cast<size_t>(n))));
    EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 1);
  }
}

// With the host's extensions a batch has one ZRQINIT (a receiver between two files takes only
// ZFILE, ZSINIT or ZFIN) and each file header holds only its information; without them every file
// starts with ZRQINIT and a 1 KiB header.
TEST(ZmSender, ExtensionsStartOnceAndSendShortFileHeaders) {
  for (bool extensions : {true, false}) {
    SCOPED_TRACE(extensions ? "with" : "without");
    Sending t;
    if (extensions) t.options = {kArgZModemExtensions};
    t.Add("one.bin", "first");
    t.Add("two.bin", "second");
    std::vector<size_t> infoLengths;
    int secondOpening = -1;
    t.Run([&](PeerLink& l) {
      infoLengths.push_back(TakeFileHeader(l).data.size());
      l.Send(HexHeader(ZRPOS, 0));
      ReadFrame(l);
      EXPECT_EQ(l.ReadHeader().type, ZEOF);
      l.Send(HexHeader(ZRINIT, Flags(CANFDX | CANOVIO)));
      WireHeader h = l.ReadHeader();
      secondOpening = h.type;
      if (h.type == ZRQINIT) {
        l.Send(HexHeader(ZRINIT, Flags(CANFDX | CANOVIO)));
        h = l.ReadHeader();
      }
      EXPECT_EQ(h.type, ZFILE);
      WireSubpacket info = l.ReadSubpacket();
      EXPECT_EQ(info.data.substr(0, 8), std::string("two.bin\0", 8));
      infoLengths.push_back(info.data.size());
      l.Send(HexHeader(ZRPOS, 0));
      ReadFrame(l);
      EXPECT_EQ(l.ReadHeader().type, ZEOF);
      l.Send(HexHeader(ZRINIT, Flags(CANFDX | CANOVIO)));
      EndBatch(l);
    });
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 2);
    EXPECT_EQ(secondOpening, extensions ? ZFILE : ZRQINIT);
    // Each done file's last progress is its whole length, also where progress counts the line.
    std::vector<uint32_t> atDone;
    uint32_t progress = 0;
    for (const sim::HostMessage& m : t.r.station.host.events) {
      if (m.code == HC_BYTES_DONE) progress = m.value;
      if (m.code == HC_FILE_DONE) atDone.push_back(progress);
    }
    EXPECT_EQ(atDone, (std::vector<uint32_t>{5, 6}));
    ASSERT_EQ(infoLengths.size(), 2u);
    for (size_t n : infoLengths) {
      if (extensions) {
        EXPECT_LT(n, 40u);  // "one.bin" NUL "5 <octal time>" NUL
      } else {
        EXPECT_EQ(n, 1024u);
      }
    }
  }
}

// A position past the file's end is never sought: that file fails saying so, whether asked at
// the file header or at ZEOF, and the next file starts afresh with ZRQINIT.
TEST(ZmSender, PositionPastTheEndFailsThatFileAndTheBatchGoesOn) {
  for (bool atEof : {false, true}) {
    SCOPED_TRACE(atEof ? "at ZEOF" : "at the file header");
    Sending t;
    t.Add("one.bin", "first");  // 5 bytes
    t.Add("two.bin", "second");
    std::string second;
    t.Run([&](PeerLink& l) {
      TakeFileHeader(l);
      if (atEof) {
        l.Send(HexHeader(ZRPOS, 0));
        ReadFrame(l);
        EXPECT_EQ(l.ReadHeader().type, ZEOF);
      }
      l.Send(HexHeader(ZRPOS, 6));
      WireSubpacket info = TakeFileHeader(l);  // no data at 6: the next file's start-up
      EXPECT_EQ(info.data.substr(0, 8), std::string("two.bin\0", 8));
      l.Send(HexHeader(ZRPOS, 0));
      Frame f = ReadFrame(l);
      second = f.subs.empty() ? "" : f.subs[0].data;
      EXPECT_EQ(l.ReadHeader().type, ZEOF);
      l.Send(HexHeader(ZRINIT, Flags(CANFDX | CANOVIO)));
      EndBatch(l);
    });
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(second, "second");
    EXPECT_TRUE(t.HasText("position 6, past the end of the file (5 bytes)"));
    EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), 1);
    EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 1);
  }
}

// A receiver whose ZRINIT asks for every control character escaped (ESCCTL) gets no raw control
// byte inside a binary header or subpacket: only ZDLE, the XON after a ZCRCW and the NULs ahead of
// ZDATA stand raw on the line.
TEST(ZmSender, EveryControlCharacterEscapedWhenTheReceiverAsks) {
  Sending t;
  std::string content;
  for (int b = 0; b < 256; ++b) content += static_cast<char>(b);
  t.Add("e.bin", content);
  std::string header, data;
  t.Run([&](PeerLink& l) {
    EXPECT_EQ(l.ReadHeader().type, ZRQINIT);
    l.Send(HexHeader(ZRINIT, Flags(CANFDX | CANOVIO | ESCCTL)));
    header = l.Raw(100000, 500);
    l.Send(HexHeader(ZRPOS, 0));
    data = l.Raw(100000, 500);
    l.Send(HexHeader(ZRINIT, Flags(CANFDX | CANOVIO | ESCCTL)));
    EndBatch(l);
  });
  auto rawControls = [](const std::string& wire) {
    std::string raw;
    for (size_t i = 0; i < wire.size(); ++i) {
      const uint8_t c = static_cast<uint8_t>(wire[i]);
      if ((c & 0x60) == 0 && c != ZDLE && c != XON) raw += static_cast<char>(c);
    }
    return raw;
  };
  ASSERT_NE(header.find("e.bin"), std::string::npos);
  EXPECT_EQ(sim::Hex(rawControls(header)), sim::Hex(""));
  ASSERT_GT(data.size(), content.size());
  size_t start = data.find_first_not_of('\0');  // the NULs ahead of ZDATA
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(sim::Hex(rawControls(data.substr(start))), sim::Hex(""));
  EXPECT_EQ(t.result, 0);
}

// A host's start timeout decides how long the first start-up asks for a receiver (ZRQINIT again
// after each silent wait): 90 s is not cut at the fixed 30 s, 0 waits until the host stops it.
TEST(ZmSender, StartTimeoutFromTheHostGovernsTheStartUp) {
  struct Case {
    const char* option;
    uint32_t quitAtMs;
    uint32_t minLastMs, maxLastMs;  // when the last ZRQINIT went out
  } cases[] = {
      {nullptr, 0, 15000, 25000},
      {"--start-timeout=90", 0, 80000, 91000},
      {"--start-timeout=0", 300000, 290000, 301000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option ? c.option : "none");
    Sending t;
    if (c.option) t.options = {c.option};
    if (c.quitAtMs) t.r.station.host.PostAt(c.quitAtMs, kWmQuit);
    t.Add("w.bin", "waiting");
    uint32_t last = 0;
    t.Run([&](PeerLink& l) {
      while (l.ReadHeader(15000).type == ZRQINIT) last = t.r.world.NowMs();
    });
    EXPECT_GE(last, c.minLastMs);
    EXPECT_LE(last, c.maxLastMs);
    EXPECT_EQ(t.result, 0xFFFF);
  }
}

// A receiver that dies in the middle of a stream (it stops reading and answering): with the
// extensions the progress never runs ahead of what left the line's queue, the failed file ends
// at what the receiver confirmed, and the reason says it stopped answering and for how long.
TEST(ZmSender, DeadReceiverIsNamedAndProgressStaysWithTheLine) {
  for (bool extensions : {true, false}) {
    SCOPED_TRACE(extensions ? "with" : "without");
    Sending t;
    if (extensions) t.options = {kArgZModemExtensions};
    t.windowFromReceiver = true;  // as tarsel runs it: one stream, no sync points
    t.Add("med.bin", RandomBytes(200000, 13));
    size_t taken = 0;
    t.Run([&](PeerLink& l) {
      TakeFileHeader(l);
      l.Send(HexHeader(ZRPOS, 0));
      taken = l.Raw(30000).size();  // then nothing more is read or sent
    });
    EXPECT_EQ(t.result, 0);  // the batch ends with a ZFIN nobody answers
    EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), 1);
    EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 0);
    uint32_t most = 0, last = 0;
    for (const sim::HostMessage& m : t.r.station.host.events)
      if (m.code == HC_BYTES_DONE) {
        most = std::max(most, m.value);
        last = m.value;
      }
    if (extensions) {
      EXPECT_LE(most, taken + 3 * 4096) << "progress ran ahead of the line";  // what the line's queues hold
      EXPECT_EQ(last, 0u);  // the receiver confirmed nothing beyond the start
      bool named = false;
      for (const std::string& text : t.Texts()) {
        unsigned seconds = 0;
        if (std::sscanf(text.c_str(), "The receiver stopped answering: nothing from it for %u s", &seconds) == 1) {
          named = true;
          EXPECT_GE(seconds, 90u);
          EXPECT_LE(seconds, 130u);
        }
      }
      EXPECT_TRUE(named);
    } else {
      EXPECT_EQ(most, 200000u);  // as designed: every subpacket counted as it is queued
    }
  }
}

TEST(ZmSender, ResendRequestHalvesTheBlockAndCapsTheWindow) {
  Sending t;
  std::string content = RandomBytes(40000, 10);
  t.Add("big.bin", content);
  std::vector<std::pair<size_t, int>> before, after;
  uint32_t resumedAt = 0;
  std::string got;
  t.Run([&](PeerLink& l) {
    TakeFileHeader(l);
    l.Send(HexHeader(ZRPOS, 0));
    WireHeader d = l.ReadHeader();
    EXPECT_EQ(d.type, ZDATA);
    for (int i = 0; i < 3; ++i) {
      WireSubpacket sp = l.ReadSubpacket();
      before.push_back({sp.data.size(), sp.frameEnd});
    }
    l.Send(HexHeader(ZRPOS, 2048));
    got = content.substr(0, 2048);
    for (;;) {
      Frame f = ReadFrame(l);
      if (f.header.type != ZDATA) {
        EXPECT_EQ(f.header.type, ZEOF);
        break;
      }
      if (resumedAt == 0) resumedAt = f.header.position;
      EXPECT_EQ(f.header.position, got.size());
      for (const WireSubpacket& sp : f.subs) {
        got += sp.data;
        after.push_back({sp.data.size(), sp.frameEnd});
      }
      if (f.subs.back().frameEnd == ZCRCW) l.Send(HexHeader(ZACK, static_cast<uint32_t>(got.size())));
    }
    l.Send(HexHeader(ZRINIT, Flags(CANFDX | CANOVIO)));
    EndBatch(l);
  });
  EXPECT_EQ(t.result, 0);
  EXPECT_TRUE(got == content);
  EXPECT_EQ(before, (std::vector<std::pair<size_t, int>>(3, {1024, ZCRCG})));  // window 8192: no sync yet
  EXPECT_EQ(resumedAt, 2048u);
  ASSERT_GT(after.size(), 10u);
  EXPECT_EQ(after[0], (std::pair<size_t, int>{512, ZCRCW}));  // the first block after the request syncs
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(after[i].first, 512u) << i;
  EXPECT_EQ(after[7].first, 1024u);  // doubled again from the seventh subpacket on
  // From the second sync on (the first resets the count carried from before), each ZCRCW comes
  // with the first subpacket that brings the count to the new window of 2048.
  size_t syncs = 0, span = 0, spans = 0;
  for (size_t i = 1; i < after.size(); ++i) {
    if (syncs >= 1) span += after[i].first;
    if (after[i].second != ZCRCW) continue;
    if (syncs++ >= 1) {
      EXPECT_GE(span, 2048u) << i;
      EXPECT_LT(span - after[i].first, 2048u) << i;
      ++spans;
    }
    span = 0;
  }
  EXPECT_GE(spans, 5u);
  EXPECT_TRUE(t.TextsInOrder("errorCount++", "Resending"));
}

TEST(ZmSender, StaleAckIsIgnoredAndSilenceSpendsTheTimeoutBudget) {
  for (bool answerLate : {true, false}) {
    SCOPED_TRACE(answerLate ? "stale ZACK, then the right one" : "no answer at all");
    Sending t;
    std::string content = RandomBytes(3000, 11);
    t.Add("a.bin", content);
    t.Run([&](PeerLink& l) {
      TakeFileHeader(l);
      l.Send(HexHeader(ZRPOS, 0));
      Frame f = ReadFrame(l);
      EXPECT_EQ(f.subs.back().frameEnd, ZCRCW);
      if (!answerLate) {
        l.peer().ReadUntilQuiet(120000);
        return;
      }
      l.Send(HexHeader(ZACK, 0));         // an answer to an earlier sync point
      EXPECT_EQ(l.ReadHeader(5000).type, -1);  // the sender still waits
      l.Send(HexHeader(ZACK, 1024));
      EXPECT_EQ(ReadFrame(l).header.position, 1024u);
      l.Send(HexHeader(ZACK, 2048));
      EXPECT_EQ(ReadFrame(l).header.position, 2048u);
      EXPECT_EQ(l.ReadHeader().type, ZEOF);
      l.Send(HexHeader(ZRINIT, Flags(CANFDX | CANOVIO)));
      EndBatch(l);
    });
    auto texts = t.Texts();
    int timeouts = static_cast<int>(std::count(texts.begin(), texts.end(), "Timeout"));
    if (answerLate) {
      EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 1);
      EXPECT_EQ(timeouts, 0);
    } else {
      EXPECT_EQ(timeouts, 9);  // eight absorbed, the ninth ends the wait
      EXPECT_TRUE(t.TextsInOrder("Timeout", "Error"));
      EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), 1);
    }
  }
}

TEST(ZmSender, SkipAtEndOfFileFailsThatFileAndTheBatchGoesOn) {
  Sending t;
  t.Add("one.bin", "first");
  t.Add("two.bin", "second");
  std::string second;
  t.Run([&](PeerLink& l) {
    TakeFileHeader(l);
    l.Send(HexHeader(ZRPOS, 0));
    ReadFrame(l);
    EXPECT_EQ(l.ReadHeader().type, ZEOF);
    l.Send(HexHeader(ZSKIP, 0));
    WireSubpacket info = TakeFileHeader(l);
    EXPECT_EQ(info.data.substr(0, 8), std::string("two.bin\0", 8));
    l.Send(HexHeader(ZRPOS, 0));
    Frame f = ReadFrame(l);
    second = f.subs.empty() ? "" : f.subs[0].data;
    EXPECT_EQ(l.ReadHeader().type, ZEOF);
    l.Send(HexHeader(ZRINIT, Flags(CANFDX | CANOVIO)));
    EndBatch(l);
  });
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(second, "second");
  EXPECT_TRUE(t.TextsInOrder("Skipping file", "Skipping file..."));
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), 1);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 1);
}

TEST(ZmSender, RepliesToTheFileHeader) {
  struct Case {
    const char* name;
    std::string reply;       // answer to the first file header
    int nextHeader;          // what the sender sends next
    int failed, done;        // file outcomes the host sees
    std::string later = "";  // sent 500 ms after the reply
  } cases[] = {
      {"ZRINIT then a header: read it, no new file header", HexHeader(ZRINIT, 3) + HexHeader(ZRPOS, 0), ZDATA, 0, 1},
      {"ZRINIT, the header 500 ms later: still no new file header", HexHeader(ZRINIT, 3), ZDATA, 0, 1,
       HexHeader(ZRPOS, 0)},
      {"ZRINIT alone: the file header again", HexHeader(ZRINIT, 3), ZFILE, 0, 1},
      {"ZNAK: the file header again", HexHeader(ZNAK, 0), ZFILE, 0, 1},
      {"ZSKIP: the next file, no outcome for the skipped one", HexHeader(ZSKIP, 0), ZRQINIT, 0, 1},
      {"ZCOMPL (unexpected): failed, the next file", HexHeader(ZCOMPL, 0), ZRQINIT, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sending t;
    t.Add("x.bin", "xx");
    t.Add("y.bin", "yy");
    t.Run([&](PeerLink& l) {
      TakeFileHeader(l);
      l.Send(c.reply);
      if (!c.later.empty()) {
        l.peer().Sleep(500);
        l.Send(c.later);
      }
      WireHeader next = l.ReadHeader();
      EXPECT_EQ(next.type, c.nextHeader);
      if (next.type == ZFILE) {
        l.ReadSubpacket();
        l.Send(HexHeader(ZRPOS, 0));
        next = l.ReadHeader();
      }
      if (next.type == ZRQINIT) {  // the first file is over; serve the second
        l.Send(HexHeader(ZRINIT, 3));
        EXPECT_EQ(l.ReadHeader().type, ZFILE);
        l.ReadSubpacket();
        l.Send(HexHeader(ZRPOS, 0));
        next = l.ReadHeader();
      }
      EXPECT_EQ(next.type, ZDATA);
      l.ReadSubpacket();
      EXPECT_EQ(l.ReadHeader().type, ZEOF);
      l.Send(HexHeader(ZRINIT, 3));
      WireHeader h = l.ReadHeader();
      if (h.type == ZRQINIT) {  // the second file: skip it
        l.Send(HexHeader(ZRINIT, 3));
        EXPECT_EQ(l.ReadHeader().type, ZFILE);
        l.ReadSubpacket();
        l.Send(HexHeader(ZSKIP, 0));
        h = l.ReadHeader();
      }
      EXPECT_EQ(h.type, ZFIN);
      l.Send(HexHeader(ZFIN, 0));
      EXPECT_EQ(l.Raw(2), "OO");
    });
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), c.failed);
    EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), c.done);
  }
}

TEST(ZmSender, CancelWhileStreamingSendsTheCancelSequenceAndFailsTheFile) {
  Sending t;
  t.Add("c.bin", RandomBytes(60000, 12));
  t.r.station.view.CancelAt(300);  // inside the first window: the sender is streaming
  std::string wire;
  t.Run([&](PeerLink& l) {
    TakeFileHeader(l);
    l.Send(HexHeader(ZRPOS, 0));
    wire = l.peer().ReadUntilQuiet(5000);
  });
  EXPECT_NE(wire.find(std::string(10, '\x18') + std::string(10, '\b')), std::string::npos);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), 1);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 0);
  EXPECT_LT(wire.size(), 30000u);  // it stopped streaming
}

// A named file that cannot be opened (it vanished after the host checked it) failed: the host
// hears so, and the batch ends there with ZFIN; the file after it is not asked for.
TEST(ZmSender, FileThatCannotBeOpenedFailsAndEndsTheBatch) {
  Sending t;
  t.r.station.host.sendPaths = {t.dir.path + "/missing.bin", t.dir.Write("never.bin", "x")};
  t.Run(EndBatch);
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_FAILED), 1);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_DONE), 0);
  EXPECT_EQ(t.r.station.host.Count(HC_FILE_INFO), 1);
}

}  // namespace
}  // namespace tarsel::zmtest
