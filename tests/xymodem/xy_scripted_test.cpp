// The receiver and the sender against a scripted peer on the simulated line, byte for byte, in
// virtual time (the 3, 5, 6 and 10 s waits cost nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "harness/sim_station.h"
#include "shell/host_link.h"
#include "tests/xymodem/xy_support.h"
#include "xymodem/xy_blocks.h"
#include "xymodem/xy_receiver.h"
#include "xymodem/xy_sender.h"

namespace tarsel::sim {
namespace {

const std::string kAbort = std::string(10, '\x18') + std::string(10, '\x08') + std::string(1, '\0');

struct Rig {
  TempDir dir;
  SimWorld world;
  SimLine line{world};
  SimStation station{world, line.a()};
  ScriptedPeer peer{world, line.b()};
  std::string script;  // the script's verdict

  Rig(uint16_t protocol, uint16_t direction) {
    station.host.protocol = protocol;
    station.host.direction = direction;
    station.host.receiveDir = dir.path;
    station.view.CancelAt(600 * 1000);  // ends a sender that would wait for ever for a start character
  }
  void Run(EngineEntry entry, const std::vector<Step>& steps) {
    RunWith(entry, [&] { script = RunScript(peer, steps); });
  }
  // The engine against a peer written as code (for a peer that answers by what it has read).
  void RunWith(EngineEntry entry, const std::function<void()>& peerBody) {
    std::thread e, p;
    {
      SimWorld::Party hold(world);  // no virtual time passes until both have started
      e = station.StartEngine(entry);
      p = SpawnParty(world, peerBody);
    }
    p.join();
    e.join();
  }
  std::string File(const std::string& name) {
    std::string got;
    ReadFile(dir / name, got);
    return got;
  }
  // The XModem file: its generated name depends on what exists in the current directory.
  std::string Untitled() {
    if (station.host.announced.empty()) return "<nothing announced>";
    EXPECT_EQ(station.host.announced[0].rfind("UNTITLED.", 0), 0u);
    return File(station.host.announced[0]);
  }
  bool HasStatusPair(const std::string& text) {
    auto t = station.host.StatusTexts();
    for (size_t i = 1; i < t.size(); ++i)
      if (t[i] == text && t[i - 1] == "errorCount++") return true;
    return false;
  }
  bool HasStatus(const std::string& text) {
    auto t = station.host.StatusTexts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
};

TEST(XyReceiverScript, LostAckGivesADuplicateWrittenOnce) {
  Rig r(kXModemCrc, kDirectionReceive);
  std::string a(128, 'a'), b(128, 'b');
  r.Run(XModemCrcReceive, {Expect(kC), Send(Block(1, a)), Expect(kAckS), Send(Block(1, a)), Expect(kAckS),
                           Send(Block(2, b)), Expect(kAckS), Send(kEotS), Expect(kAckS)});
  EXPECT_EQ(r.script, "");
  EXPECT_EQ(r.station.result, 0);
  EXPECT_EQ(r.Untitled(), a + b);
  EXPECT_TRUE(r.HasStatusPair("Received duplicate sector"));
  EXPECT_EQ(r.station.host.Count(HC_BYTES_DONE), 2);
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
}

TEST(XyReceiverScript, OneCanDoesNotCancelTwoDo) {
  {
    Rig r(kXModemCrc, kDirectionReceive);
    std::string a(1000, 'x');  // a 1,024-byte block is taken by every variant
    r.Run(XModemCrcReceive, {Expect(kC), Send(kCanS + Block(1, a)), Expect(kAckS), Send(kEotS), Expect(kAckS)});
    EXPECT_EQ(r.script, "");
    EXPECT_EQ(r.station.result, 0);
    EXPECT_EQ(r.Untitled(), a + std::string(24, '\x1A'));
  }
  {
    Rig r(kXModem, kDirectionReceive);
    r.Run(XModemReceive, {Expect(kNakS), Send(kCanS + kCanS), Expect(kAbort), Silence(5000)});
    EXPECT_EQ(r.script, "");
    EXPECT_NE(r.station.result, 0);
    EXPECT_TRUE(r.HasStatus("Sender canceled"));
    EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
  }
}

TEST(XyReceiverScript, SilentSenderSeesTheStartCharacterElevenTimes) {
  struct Case {
    uint16_t protocol;
    EngineEntry entry;
    std::string start;
  } cases[] = {{kXModemCrc, XModemCrcReceive, kC}, {kXModem, XModemReceive, kNakS}, {kYModem, YModemReceive, kC},
               {kYModemG, YModemGReceive, kG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Rig r(c.protocol, kDirectionReceive);
    std::vector<Step> steps;
    for (int i = 0; i < 11; ++i) {
      steps.push_back(Expect(c.start, 3100));
      if (i < 10) steps.push_back(Silence(2900));  // three seconds apart
    }
    steps.push_back(Expect(kAbort + kAbort, 1000));  // the receive attempts' cancel, then the entry's
    steps.push_back(Silence(5000));
    r.Run(c.entry, steps);
    EXPECT_EQ(r.script, "");
    EXPECT_NE(r.station.result, 0);
    EXPECT_FALSE(r.HasStatus("Timeout"));  // silent while the first block is awaited
  }
}

TEST(XyReceiverScript, WrongBlockNumberIsOutOfSync) {
  Rig r(kXModemCrc, kDirectionReceive);
  r.Run(XModemCrcReceive, {Expect(kC), Send(Block(1, "one")), Expect(kAckS), Send(Block(3, "three")),
                           Expect(kAbort), Silence(3000)});
  EXPECT_EQ(r.script, "");
  EXPECT_NE(r.station.result, 0);
  EXPECT_TRUE(r.HasStatusPair("Out of sync"));
  EXPECT_EQ(r.Untitled(), "one" + std::string(125, '\x1A'));  // what was written stays
}

TEST(XyReceiverScript, DataTimeoutAsksAgainWithNak) {
  // YModem: the first data block is awaited with the header's flag clear: "C" once, then NAK.
  Rig r(kYModem, kDirectionReceive);
  r.Run(YModemReceive, {Expect(kC), Send(Header(std::string("t.bin\0" "5", 7))), Expect(kAckS + kC),
                        Silence(2900), Expect(kNakS, 200), Send(Block(1, "hello")), Expect(kAckS), Send(kEotS),
                        Expect(kAckS + kC), Send(Header("")), Expect(kAckS)});
  EXPECT_EQ(r.script, "");
  EXPECT_EQ(r.station.result, 0);
  EXPECT_EQ(r.File("t.bin"), "hello");
  EXPECT_TRUE(r.HasStatusPair("Timeout"));
}

TEST(XyReceiverScript, YModemGStreamsWithoutAcks) {
  Rig r(kYModemG, kDirectionReceive);
  std::string a(1024, 'a'), b(100, 'b');
  r.Run(YModemGReceive,
        {Expect(kG), Send(Header(std::string("g.bin\0" "1124 13132027400 100644", 30))), Expect(kG),
         Send(Block(1, a) + Block(2, b)), Silence(1000), Send(kEotS), Expect(kAckS + kG),
         Send(Header(std::string("h.bin\0" "3", 8))), Expect(kG), Send(Block(1, "xyz") + kEotS),
         Expect(kAckS + kG), Send(Header("")), Silence(3000)});
  EXPECT_EQ(r.script, "");
  EXPECT_EQ(r.station.result, 0);
  EXPECT_EQ(r.File("g.bin"), a + b);  // the last block cut to the announced length
  EXPECT_EQ(r.File("h.bin"), "xyz");
  EXPECT_TRUE(r.HasStatus("filetime: 1500000000"));
  EXPECT_EQ(r.station.host.Count(HC_TOTAL_SIZE), 2);
}

TEST(XyReceiverScript, YModemGFirstBlockLateEndsTheTransfer) {
  Rig r(kYModemG, kDirectionReceive);
  r.Run(YModemGReceive, {Expect(kG), Send(Header(std::string("g.bin\0", 6))), Expect(kG), Silence(2900),
                         Expect(kAbort + kAbort, 500)});
  EXPECT_EQ(r.script, "");
  EXPECT_NE(r.station.result, 0);
  EXPECT_TRUE(r.HasStatusPair("Timeout"));
}

TEST(XyReceiverScript, EotRepeatedWhileTheNextHeaderIsAwaited) {
  Rig r(kYModem, kDirectionReceive);
  r.Run(YModemReceive, {Expect(kC), Send(Header(std::string("e.bin\0", 6))), Expect(kAckS + kC),
                        Send(Block(1, "data")), Expect(kAckS), Send(kEotS), Expect(kAckS + kC), Send(kEotS),
                        Expect(kAckS), Expect(kC, 1100), Send(Header("")), Expect(kAckS)});
  EXPECT_EQ(r.script, "");
  EXPECT_EQ(r.station.result, 0);
  // No length announced: the whole block is kept, and no size reaches the host.
  EXPECT_EQ(r.File("e.bin"), "data" + std::string(124, '\x1A'));
  EXPECT_EQ(r.station.host.Count(HC_TOTAL_SIZE), 0);
}

TEST(XyReceiverScript, HeaderNamesAreReducedAndCut) {
  const std::string pad(126, '\x1A');
  struct Case {
    std::string header;  // the header block's data (over 128 bytes: a 1,024-byte block)
    std::string announced, content;
  } cases[] = {
      {std::string("D:\\DATA\\REPORT.TXT\0" "2", 21), "REPORT.TXT", "ok"},
      {std::string("A:NOTES.TXT\0" "2", 13), "NOTES.TXT", "ok"},
      {std::string("../../etc/x.txt\0" "2", 17), "x.txt", "ok"},
      {std::string(300, 'd') + "/" + std::string(126, 'n') + std::string("\0" "2", 2), std::string(126, 'n'), "ok"},
      // A name longer than the path buffer loses the middle of its stem; its extension stays.
      {std::string(200, 'w') + std::string("\0" "2", 2), std::string(63, 'w') + "~" + std::string(63, 'w'), "ok"},
      {std::string(200, 'w') + std::string(".txt\0" "2", 6), std::string(61, 'w') + "~" + std::string(61, 'w') + ".txt", "ok"},
      {std::string(128, 'L'), std::string(63, 'L') + "~" + std::string(63, 'L'), "ok" + pad},  // no room for a NUL, nor a length
      {std::string(1024, 'z'), std::string(63, 'z') + "~" + std::string(63, 'z'), "ok" + pad},
      {std::string(126, 'u') + "\xC3\xA9" + std::string("\0" "2", 2),
       std::string(63, 'u') + "~" + std::string(61, 'u') + "\xC3\xA9", "ok"},  // no split é
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    Rig r(kYModem, kDirectionReceive);
    r.station.host.choosePath = [&](const std::string&) { return r.dir / "got"; };
    std::string h = c.header;
    if (h.size() < 128) h.resize(128, '\0');
    r.Run(YModemReceive, {Expect(kC), Send(Block(0, h)), Expect(kAckS + kC), Send(Block(1, "ok")), Expect(kAckS),
                          Send(kEotS), Expect(kAckS + kC), Send(Header("")), Expect(kAckS)});
    EXPECT_EQ(r.script, "");
    EXPECT_EQ(r.station.result, 0);
    ASSERT_EQ(r.station.host.announced.size(), 1u);
    EXPECT_EQ(r.station.host.announced[0], c.announced);
    EXPECT_EQ(r.File("got"), c.content);
  }
}

// Each way a data block can go wrong: its status text, and how the NAK that asks for it again
// is timed: at once after a block that arrived whole, only after 200 ms of quiet after one whose
// rest may still be on its way (so that the rest is not read as ten more failed attempts).
TEST(XyReceiverScript, EachBadBlockIsNamedAndAskedAgain) {
  const std::string a(128, 'a'), b(128, 'b');
  std::string garbled = Block(2, b), crc = Block(2, b), checksum = Block(2, b, /*crc=*/false);
  garbled[2] = 0x00;            // 2 + 0 is not 255
  crc[40] ^= 0x10;              // one data bit
  checksum[131] ^= 0x01;        // the check byte
  struct Case {
    const char* name;
    uint16_t protocol;
    EngineEntry entry;
    std::string bad;
    const char* error;    // the text after "errorCount++", or nullptr for none at all
    uint32_t nakAfterMs;  // quiet before the NAK (the 1 s byte wait, or the 200 ms drain)
  } cases[] = {
      {"garbled number", kXModemCrc, XModemCrcReceive, garbled, "Sector number garbled", 200},
      {"CRC error", kXModemCrc, XModemCrcReceive, crc, "CRC error", 0},
      {"checksum error", kXModem, XModemReceive, checksum, "Checksum error", 0},
      {"gap in the block", kXModemCrc, XModemCrcReceive, garbled.substr(0, 60).replace(2, 1, 1, '\xFD'), "Timeout", 1200},
      {"stray byte", kXModemCrc, XModemCrcReceive, "x", nullptr, 200},
      {"EOT and a byte", kXModemCrc, XModemCrcReceive, kEotS + "x", nullptr, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.protocol, kDirectionReceive);
    bool crcMode = c.protocol != kXModem;
    std::string start = crcMode ? kC : kNakS;
    std::vector<Step> steps = {Expect(start), Send(Block(1, a, crcMode)), Expect(kAckS), Send(c.bad)};
    if (c.nakAfterMs > 0) steps.push_back(Silence(c.nakAfterMs - 10));
    steps.insert(steps.end(), {Expect(kNakS, 100), Send(Block(2, b, crcMode)), Expect(kAckS), Send(kEotS),
                               Expect(kAckS)});
    r.Run(c.entry, steps);
    EXPECT_EQ(r.script, "");
    EXPECT_EQ(r.station.result, 0);
    EXPECT_EQ(r.Untitled(), a + b);
    auto texts = r.station.host.StatusTexts();
    if (c.error) {
      EXPECT_TRUE(r.HasStatusPair(c.error));
      EXPECT_EQ(std::count(texts.begin(), texts.end(), "errorCount++"), 1);
    } else {
      EXPECT_EQ(std::count(texts.begin(), texts.end(), "errorCount++"), 0);
    }
  }
}

TEST(XyReceiverScript, BlockAfterTheAnnouncedLengthFailsTheFile) {
  Rig r(kYModem, kDirectionReceive);
  r.Run(YModemReceive, {Expect(kC), Send(Header(std::string("z.bin\0" "3", 8))), Expect(kAckS + kC),
                        Send(Block(1, "abc")), Expect(kAckS), Send(Block(2, "more")), Expect(kAbort), Silence(2000)});
  EXPECT_EQ(r.script, "");
  EXPECT_NE(r.station.result, 0);
  EXPECT_EQ(r.File("z.bin"), "abc");
  EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
}

// A YModem-G sender that streams at a receiver which asked with "C" (it should have fallen back):
// the receiver ACKs the first block, then finds the EOT followed by the next file's header and
// blocks. Dropping that stream and taking the EOT the sender repeats after the NAK stored the
// first file as done and lost the second without a word.
TEST(XyReceiverScript, StreamAtAnAckReceiverFailsTheFile) {
  Rig r(kYModem, kDirectionReceive);
  std::string stream = Block(1, std::string(1000, 's')) + kEotS + Header(std::string("f.bin\0" "3000", 11));
  for (uint16_t n = 1; n <= 3; ++n) stream += Block(n, std::string(1024, 'f'));
  stream += kEotS;
  std::string answers;
  r.RunWith(YModemReceive, [&] {
    r.peer.Read(1, 1000);  // "C"
    r.peer.Send(Header(std::string("s.bin\0" "1000", 11)));
    r.peer.Read(2, 1000);  // ACK, "C"
    r.peer.Send(stream);
    answers = r.peer.ReadUntilQuiet(1500);
    if (answers.find('\x15') != std::string::npos) {  // a NAK: the sender repeats its EOT
      r.peer.Send(kEotS);
      answers += r.peer.ReadUntilQuiet(2000);
    }
  });
  EXPECT_NE(r.station.result, 0);
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 0);
  EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
  EXPECT_TRUE(r.HasStatusPair("Sender streams without waiting for ACK: blocks lost"));
  EXPECT_NE(answers.find(kAbort), std::string::npos) << Hex(answers);
}

// A sender that cancels when asked for the next header: the file before it is done and stays done.
TEST(XyReceiverScript, CancelAtTheNextHeaderLeavesTheFileDone) {
  Rig r(kYModem, kDirectionReceive);
  r.Run(YModemReceive, {Expect(kC), Send(Header(std::string("t.bin\0" "3", 8))), Expect(kAckS + kC),
                        Send(Block(1, "abc")), Expect(kAckS), Send(kEotS), Expect(kAckS + kC),
                        Send(std::string(5, '\x18')), Expect(kAbort), Silence(3000)});
  EXPECT_EQ(r.script, "");
  EXPECT_NE(r.station.result, 0);  // the batch did not end with its empty header
  EXPECT_EQ(r.File("t.bin"), "abc");
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
  EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 0);
  EXPECT_EQ(r.station.host.StatusTexts().back(), "Sender canceled the batch after the last complete file");
}

// An XModem sender into a YModem receive: the receiver says what it got instead of a header.
TEST(XyReceiverScript, DataBlockWhereAHeaderBelongsSaysSo) {
  Rig r(kYModem, kDirectionReceive);
  r.Run(YModemReceive, {Expect(kC), Send(Block(1, "data")), Expect(kAbort), Silence(3000)});
  EXPECT_EQ(r.script, "");
  EXPECT_NE(r.station.result, 0);
  EXPECT_TRUE(r.HasStatusPair("Data block 1 where a header was expected: an XModem sender?"));
}

// The host's start wait (--start-timeout=S after the handle) replaces the ten quiet tries of the
// first block: a silent sender is asked every 3 s until S seconds have passed (0: until the user
// stops it; the rig presses Cancel at 600 s). An XModem receive that never started leaves no file.
TEST(XyReceiverScript, StartWaitIsTheHosts) {
  struct Case {
    uint16_t protocol;
    EngineEntry entry;
    const char* option;  // nullptr: none, the ten tries of 3 s
    uint32_t endsFromMs, endsByMs;
  } cases[] = {
      {kXModemCrc, XModemCrcReceive, "--start-timeout=5", 5000, 5500},
      {kXModem, XModemReceive, "--start-timeout=45", 45000, 45500},
      {kYModem, YModemReceive, "--start-timeout=150", 150000, 150500},
      {kYModemG, YModemGReceive, "--start-timeout=0", 600000, 601000},
      {kXModemCrc, XModemCrcReceive, nullptr, 30000, 31000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option ? c.option : "no start wait");
    Rig r(c.protocol, kDirectionReceive);
    if (c.option) r.station.session.options = ParseServerArguments({"--pacing=off", c.option});
    r.RunWith(c.entry, [&] { r.peer.ReadFor(c.endsByMs + 3000); });
    ASSERT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
    uint32_t endedAt = 0;
    for (const HostMessage& m : r.station.host.events)
      if (m.code == HC_FILE_FAILED) endedAt = m.atMs;
    EXPECT_GE(endedAt, c.endsFromMs);
    EXPECT_LE(endedAt, c.endsByMs);
    EXPECT_NE(r.station.result, 0);
    EXPECT_EQ(r.station.host.Count(HC_FILE_INFO), 0) << "nothing announced, no file made";
    EXPECT_TRUE(std::filesystem::is_empty(r.dir.path));
  }
}

// ---- The sender ----

struct SendRig : Rig {
  std::string path;
  SendRig(uint16_t protocol, const std::string& content) : Rig(protocol, kDirectionSend) {
    path = dir / "s.bin";
    WriteFile(path, content);
    station.host.sendPaths = {path};
  }
};

TEST(XySenderScript, AckOnTheSixthEotWaitCountsAndCStartsCrc) {
  SendRig r(kXModem, "abc");
  std::vector<Step> steps = {Sleep(100), Send(kC), Expect(Block(1, "abc", /*crc=*/true)), Send(kAckS), Expect(kEotS)};
  for (int i = 0; i < 5; ++i) {
    steps.push_back(Silence(5900));
    steps.push_back(Expect(kEotS, 200));
  }
  steps.push_back(Send(kAckS));
  steps.push_back(Silence(3000));
  r.Run(XModemSend, steps);
  EXPECT_EQ(r.script, "");
  EXPECT_EQ(r.station.result, 0);
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
  EXPECT_FALSE(r.HasStatus("No ACK on EOT"));
}

TEST(XySenderScript, NoAckOnEotFails) {
  SendRig r(kXModemCrc, "abc");
  r.Run(XModemCrcSend, {Sleep(100), Send(kC), Expect(Block(1, "abc")), Send(kAckS), Expect(kEotS), Sleep(40000)});
  EXPECT_NE(r.station.result, 0);
  EXPECT_TRUE(r.HasStatusPair("No ACK on EOT"));
  EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
}

TEST(XySenderScript, CanAsStartCharacter) {
  SendRig r(kXModemCrc, "abc");
  r.Run(XModemCrcSend, {Sleep(100), Send(kCanS), Silence(3000)});
  EXPECT_EQ(r.script, "");
  EXPECT_NE(r.station.result, 0);
  EXPECT_TRUE(r.HasStatus("Receiver canceled"));
  EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
}

TEST(XySenderScript, NakResendsAndTwoCansCancel) {
  SendRig r(kXModemCrc, "abc");
  r.Run(XModemCrcSend, {Sleep(100), Send(kC), Expect(Block(1, "abc")), Send(kNakS), Expect(Block(1, "abc")),
                        Send(kCanS + kCanS), Silence(3000)});
  EXPECT_EQ(r.script, "");
  EXPECT_NE(r.station.result, 0);
  EXPECT_TRUE(r.HasStatusPair("Received NAK on sector"));
  EXPECT_TRUE(r.HasStatus("Canceled"));
}

TEST(XySenderScript, AckAfterAnotherByteIsNotTaken) {
  SendRig r(kXModemCrc, "abc");
  r.Run(XModemCrcSend, {Sleep(100), Send(kC), Expect(Block(1, "abc")), Send("x" + kAckS), Silence(5900),
                        Expect(Block(1, "abc"), 6200), Send(kAckS), Expect(kEotS), Send(kAckS)});
  EXPECT_EQ(r.script, "");
  EXPECT_EQ(r.station.result, 0);
}

// Replies to a block other than a plain ACK or NAK: which send the block again and when, which
// cancel, and which say so. A byte that is not an answer makes the next ones count only as NAK,
// "C" or a second CAN; an ACK after it is not taken, and silence after it says nothing.
TEST(XySenderScript, RepliesAfterOtherBytes) {
  struct Case {
    std::string reply;
    bool cancels;
    uint32_t resendAfterMs;  // quiet before the block goes again
    const char* error;       // the text after "errorCount++", or nullptr for none
  } cases[] = {
      {kC, false, 0, nullptr},
      {"x", false, 6000, nullptr},
      {kCanS + "x" + kCanS, false, 6000, nullptr},
      {kCanS + kNakS, false, 0, "Received NAK on sector"},
      {"x" + kC, false, 0, nullptr},
      {"x" + kCanS + kCanS, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.reply));
    SendRig r(kXModemCrc, "abc");
    std::vector<Step> steps = {Sleep(100), Send(kC), Expect(Block(1, "abc")), Send(c.reply)};
    if (c.cancels) {
      steps.push_back(Silence(8000));
    } else {
      if (c.resendAfterMs > 0) steps.push_back(Silence(c.resendAfterMs - 100));
      steps.insert(steps.end(), {Expect(Block(1, "abc"), 300), Send(kAckS), Expect(kEotS), Send(kAckS)});
    }
    r.Run(XModemCrcSend, steps);
    EXPECT_EQ(r.script, "");
    EXPECT_EQ(r.station.result != 0, c.cancels);
    EXPECT_EQ(r.HasStatus("Canceled"), c.cancels);
    auto texts = r.station.host.StatusTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "errorCount++"), c.error ? 1 : 0);
    if (c.error) {
      EXPECT_TRUE(r.HasStatusPair(c.error));
    }
  }
}

TEST(XySenderScript, YModemGStreamsAndEndsWithTheEmptyHeader) {
  std::string data(2000, 'q');
  SendRig g(kYModemG, data);
  std::string streamed;
  std::thread e, p;
  SimWorld::Party* hold = new SimWorld::Party(g.world);
  e = g.station.StartEngine(YModemGSend);
  p = SpawnParty(g.world, [&] {
    g.peer.Sleep(100);  // the sender purges its input before it listens for the start character
    g.peer.Send(kG);
    streamed = g.peer.ReadUntilQuiet(1000);  // no ACK is sent: it must stream the whole file
    g.peer.Send(kAckS);                       // the ACK of the EOT
    g.peer.Send(kG);
    streamed += g.peer.ReadUntilQuiet(2000);
  });
  delete hold;
  p.join();
  e.join();
  EXPECT_EQ(g.station.result, 0);
  ASSERT_GT(streamed.size(), 133u);
  EXPECT_EQ(streamed.substr(0, 3), Block(0, "").substr(0, 3));
  std::string blocks = streamed.substr(133);
  // 2,000 bytes: two 1,024-byte blocks (976 bytes are more than the 896 that switch to 128).
  std::string expect = Block(1, std::string(1024, 'q')) + Block(2, std::string(976, 'q'));
  expect += kEotS + Header("");
  EXPECT_EQ(Hex(blocks), Hex(expect));
}

// A receiver that answers the header with ACK and, a moment later, "C", with pacing off: the first
// block goes once, and every block only after the answer to the one before.
TEST(XySenderScript, HeaderAnsweredWithAckAndCAtOnceWithPacingOff) {
  SendRig r(kYModem, "abc");
  r.station.session.options.pacingOff = true;
  std::string header, first, eot, last;
  r.RunWith(YModemSend, [&] {
    r.peer.Sleep(100);
    r.peer.Send(kC);
    header = r.peer.Read(133, 1000);  // answered the moment it is in
    r.peer.Send(kAckS);
    r.peer.Sleep(1);  // the "C" a moment after the ACK, as a receiver that opens its file between
    r.peer.Send(kC);
    first = r.peer.ReadUntilQuiet(500);
    r.peer.Send(kAckS);
    eot = r.peer.ReadUntilQuiet(500);
    r.peer.Send(kAckS + kC);
    last = r.peer.ReadUntilQuiet(500);
    r.peer.Send(kAckS);
  });
  EXPECT_EQ(header.substr(0, 9), std::string("\x01\x00\xFF" "s.bin\0" "3", 9));
  EXPECT_EQ(Hex(first), Hex(Block(1, "abc"))) << "once, and nothing before the ACK";
  EXPECT_EQ(eot, kEotS);
  EXPECT_EQ(Hex(last), Hex(Header("")));
  EXPECT_EQ(r.station.result, 0);
  EXPECT_FALSE(r.HasStatus("Too many errors"));
}

// A streamed file written out before the receiver has it: the receiver's "G" for the file's data
// comes only after the EOT, and must not count as a refusal of it (a second EOT at once made a
// receiver that wants silence after an EOT fail the complete file).
TEST(XySenderScript, StartCharacterAfterTheEotIsPassedOver) {
  SendRig g(kYModemG, std::string(3000, 'w'));
  g.station.session.options.pacingOff = true;
  std::string streamed, extra, last;
  g.RunWith(YModemGSend, [&] {
    g.peer.Sleep(100);
    g.peer.Send(kG);
    streamed = g.peer.ReadUntilQuiet(1000);
    g.peer.Send(kG);  // late: meant for the file's data
    extra = g.peer.ReadFor(300);
    g.peer.Send(kAckS);
    g.peer.Send(kG);
    last = g.peer.ReadUntilQuiet(2000);
  });
  ASSERT_FALSE(streamed.empty());
  EXPECT_EQ(streamed.back(), '\x04');
  EXPECT_EQ(Hex(extra), "[]") << "no second EOT for a start character";
  EXPECT_EQ(Hex(last), Hex(Header("")));
  EXPECT_EQ(g.station.result, 0);
  EXPECT_FALSE(g.HasStatus("No ACK on EOT"));
}

// A receiver that refuses the file after ACKing its header (CAN x10, BS x10, as rb does), or
// cancels in answer to the EOT: the sender stops at once, with pacing or without, and the file
// fails. Passed over, the cancel cost ten 6-second waits and "Too many errors".
TEST(XySenderScript, ReceiverCancelEndsTheSenderAtOnce) {
  const std::string refusal = std::string(10, '\x18') + std::string(10, '\x08');
  for (bool pacingOff : {false, true}) {
    for (bool atEot : {false, true}) {
      SCOPED_TRACE(testing::Message() << (pacingOff ? "pacing off, " : "paced, ") << (atEot ? "at the EOT" : "after the header"));
      SendRig r(kYModem, "abc");
      r.station.session.options.pacingOff = pacingOff;
      uint32_t cancelledAt = 0;
      r.RunWith(YModemSend, [&] {
        r.peer.Sleep(100);
        r.peer.Send(kC);
        r.peer.Read(133, 1000);  // the header
        if (atEot) {
          r.peer.Send(kAckS + kC);
          r.peer.Read(133, 2000);  // block 1
          r.peer.Send(kAckS);
          r.peer.Read(1, 2000);  // EOT
        } else {
          r.peer.Send(kAckS);
        }
        cancelledAt = r.peer.NowMs();
        r.peer.Send(atEot ? kCanS + kCanS : refusal);
        r.peer.ReadFor(8000);
      });
      EXPECT_NE(r.station.result, 0);
      EXPECT_TRUE(r.HasStatus("Receiver canceled"));
      EXPECT_FALSE(r.HasStatus("Too many errors"));
      ASSERT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
      for (const HostMessage& m : r.station.host.events) {
        if (m.code == HC_FILE_FAILED) {
          EXPECT_LT(m.atMs, cancelledAt + 1500);
        }
      }
    }
  }
}

// A YModem-G sender whose receiver asks with "C" (a YModem receiver) sends YModem for the rest
// of the session: the header and every block wait for their ACK, and the host is told.
TEST(XySenderScript, YModemGAnsweredWithCSendsYModem) {
  SendRig g(kYModemG, std::string(2000, 'q'));
  g.station.session.options.pacingOff = true;
  std::string early, first, second, eot, last;
  g.RunWith(YModemGSend, [&] {
    g.peer.Sleep(100);
    g.peer.Send(kC);
    g.peer.Read(133, 1000);  // the header
    early = g.peer.ReadFor(500);  // nothing before the header's ACK
    g.peer.Send(kAckS + kC);
    first = g.peer.ReadUntilQuiet(500);
    g.peer.Send(kAckS);
    second = g.peer.ReadUntilQuiet(500);
    g.peer.Send(kAckS);
    eot = g.peer.ReadUntilQuiet(500);
    g.peer.Send(kAckS + kC);
    last = g.peer.ReadUntilQuiet(500);
    g.peer.Send(kAckS);
  });
  EXPECT_EQ(Hex(early), "[]");
  EXPECT_EQ(Hex(first), Hex(Block(1, std::string(1024, 'q'))));
  EXPECT_EQ(Hex(second), Hex(Block(2, std::string(976, 'q'))));
  EXPECT_EQ(eot, kEotS);
  EXPECT_EQ(Hex(last), Hex(Header("")));
  EXPECT_EQ(g.station.result, 0);
  EXPECT_EQ(g.station.host.Count(HC_FILE_DONE), 1);
  EXPECT_TRUE(g.HasStatus("Receiver asked with C, not G: YModem with an ACK per block"));
}

// The host is told the file's bytes, not the padding of its last block.
TEST(XySenderScript, ProgressEndsAtTheFilesLength) {
  SendRig r(kXModem1K, std::string(1000, 'p'));
  r.Run(XModem1KSend, {Sleep(100), Send(kC), Expect(Block(1, std::string(1000, 'p'))), Send(kAckS), Expect(kEotS),
                       Send(kAckS), Silence(2000)});
  EXPECT_EQ(r.script, "");
  EXPECT_EQ(r.station.result, 0);
  std::vector<uint32_t> done;
  for (const HostMessage& m : r.station.host.events)
    if (m.code == HC_BYTES_DONE) done.push_back(m.value);
  EXPECT_EQ(done, std::vector<uint32_t>{1000});
}

TEST(XySenderScript, NoFilesAtAll) {
  {  // YModem still awaits a start character and sends the empty header.
    Rig r(kYModem, kDirectionSend);
    r.Run(YModemSend, {Sleep(100), Send(kC), Expect(Header("")), Send(kAckS), Silence(2000)});
    EXPECT_EQ(r.script, "");
    EXPECT_EQ(r.station.result, 0);
  }
  {  // XModem returns at once, without a byte on the line.
    Rig r(kXModemCrc, kDirectionSend);
    r.Run(XModemCrcSend, {Silence(5000)});
    EXPECT_EQ(r.script, "");
    EXPECT_EQ(r.station.result, 0);
    EXPECT_EQ(r.station.host.Count(HC_FILE_INFO), 1);
  }
}

}  // namespace
}  // namespace tarsel::sim
