// The Kermit receiver against a scripted sender on the simulated line, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "kermit/kermit_receive.h"
#include "kermit_test_support.h"
#include "shell/host_link.h"

namespace tarsel::sim {
namespace {

struct ReceiveRun {
  uint16_t result = 0xFFFF;
  std::string script;  // "" or what went wrong in the conversation
};

ReceiveRun Receive(KermitRig& r, const TempDir& dir, const std::vector<Step>& steps) {
  r.station.host.direction = kDirectionReceive;
  r.station.host.receiveDir = dir.path;
  ReceiveRun run;
  run.result = r.RunEngine(KermitReceive, [&] { run.script = RunScript(r.peer, steps); });
  return run;
}

bool HasStatus(const KermitRig& r, const std::string& text) {
  auto t = r.station.host.StatusTexts();
  return std::find(t.begin(), t.end(), text) != t.end();
}

// A basic sender's Send-Init (six fields) and our answer to it, unchanged: the type-1 check.
const Step kInit = Send(Pkt('S', 0, kBasicParams));
const Step kInitAck = Expect(Pkt('Y', 0, kBasicParams));
Step Ack(int seq) { return Expect(Pkt('Y', seq, "")); }

TEST(KermitReceiver, OneFileAckedZeroToFive) {
  KermitRig r;
  TempDir dir;
  ReceiveRun run = Receive(r, dir,
                           {kInit, kInitAck, Send(Pkt('F', 1, "HELLO.TXT")), Ack(1), Send(Pkt('D', 2, "ab#M#J")), Ack(2),
                            Send(Pkt('D', 3, "#@cd###")), Ack(3), Send(Pkt('Z', 4, "")), Ack(4), Send(Pkt('B', 5, "")),
                            Ack(5)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(Hex(ReadFile(dir / "HELLO.TXT")), Hex(std::string("ab\r\n\0cd#@", 9)));
  EXPECT_EQ(r.station.host.announced, std::vector<std::string>{"HELLO.TXT"});
  EXPECT_TRUE(HasStatus(r, "Receiving HELLO.TXT"));
}

// Each side announces the prefix it sends with: data from a sender whose QCTL is "!" is decoded
// with "!", and a "#" in it is a plain byte. Our answer still announces "#".
TEST(KermitReceiver, DataIsDecodedWithTheSendersPrefix) {
  KermitRig r;
  TempDir dir;
  const std::string offer = std::string("~* @-!");
  ReceiveRun run = Receive(r, dir,
                           {Send(Pkt('S', 0, offer)), kInitAck, Send(Pkt('F', 1, "Q.BIN")), Ack(1),
                            Send(Pkt('D', 2, "a!M!J#!!!")), Ack(2), Send(Pkt('Z', 3, "")), Ack(3), Send(Pkt('B', 4, "")),
                            Ack(4)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(Hex(ReadFile(dir / "Q.BIN")), Hex("a\r\n#!@"));
}

// Our answer asks for type 3 exactly when the Send-Init did, in as many fields as it had (six to
// eight); the answer itself is type 1, the packets after it carry the agreed check.
TEST(KermitReceiver, TheSendInitDecidesTheBlockCheck) {
  struct Case {
    const char* name;
    std::string offer, answer;
    bool type3;
  };
  const Case cases[] = {
      {"offer 3", kOurParams, kOurParams, true},
      {"gkermit offers 3", "~' @-#Y3~*!J*0+++J\"U1@O", kOurParams, true},
      {"offer 1", kBasicParams + "Y1", kBasicParams + "N1", false},
      {"C-Kermit basic offers 1", "~/ @-#Y1 2! ~0___B\"U1A<", kBasicParams + "N1", false},
      {"offer B", kBasicParams + "NB", kBasicParams + "N1", false},
      {"seven fields", kBasicParams + "Y", kBasicParams + "N", false},
      {"six fields", kBasicParams, kBasicParams, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string (*P)(char, int, std::string_view, char) = c.type3 ? Pkt3 : Pkt;
    auto S = [&](char type, int seq, std::string_view data = "") { return Send(P(type, seq, data, '\r')); };
    auto Y = [&](int seq) { return Expect(P('Y', seq, "", '\r')); };
    KermitRig r;
    TempDir dir;
    ReceiveRun run = Receive(r, dir,
                             {Send(Pkt('S', 0, c.offer)), Expect(Pkt('Y', 0, c.answer)), S('F', 1, "C.BIN"), Y(1),
                              S('D', 2, "ab#M"), Y(2), S('Z', 3), Y(3), S('B', 4), Y(4)});
    EXPECT_EQ(run.script, "");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(ReadFile(dir / "C.BIN"), "ab\r");
  }
}

// After answering with type 3: a repeated Send-Init (our answer was lost) is still read and
// answered with type 1, a garbled packet gets a type-3 NAK, a type-1 data packet is bad.
TEST(KermitReceiver, Type3LinkStillAnswersARepeatedSendInitWithType1) {
  KermitRig r;
  TempDir dir;
  std::string garbled = Pkt3('D', 2, "xy");
  garbled[5] ^= 0x02;
  ReceiveRun run = Receive(r, dir,
                           {Send(Pkt('S', 0, kOurParams)), Expect(Pkt('Y', 0, kOurParams)), Send(Pkt('S', 0, kOurParams)),
                            Expect(Pkt('Y', 0, kOurParams)), Send(Pkt3('F', 1, "R.BIN")), Expect(Pkt3('Y', 1, "")),
                            Send(garbled), Expect(Pkt3('N', 2, "")), Send(Pkt('D', 2, "xy")), Expect(Pkt3('N', 2, "")),
                            Send(Pkt3('D', 2, "xy")), Expect(Pkt3('Y', 2, "")), Send(Pkt3('Z', 3, "")),
                            Expect(Pkt3('Y', 3, "")), Send(Pkt3('B', 4, "")), Expect(Pkt3('Y', 4, ""))});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(ReadFile(dir / "R.BIN"), "xy");
}

// A Z packet with "D" says the sender gave up on the file: it keeps what arrived and counts as
// failed; the batch goes on. A Z without it completes the file.
TEST(KermitReceiver, AnEndOfFileWithDiscardFailsTheFile) {
  struct Case {
    const char* z;
    int failed;
  };
  for (const Case& c : {Case{"D", 1}, Case{"", 0}}) {
    SCOPED_TRACE(c.z);
    KermitRig r;
    TempDir dir;
    ReceiveRun run = Receive(r, dir,
                             {kInit, kInitAck, Send(Pkt('F', 1, "CUT.BIN")), Ack(1), Send(Pkt('D', 2, "ab")), Ack(2),
                              Send(Pkt('Z', 3, c.z)), Ack(3), Send(Pkt('F', 4, "NEXT.BIN")), Ack(4),
                              Send(Pkt('D', 5, "n")), Ack(5), Send(Pkt('Z', 6, "")), Ack(6), Send(Pkt('B', 7, "")),
                              Ack(7)});
    EXPECT_EQ(run.script, "");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(ReadFile(dir / "CUT.BIN"), "ab") << "a failed file keeps what arrived";
    EXPECT_EQ(ReadFile(dir / "NEXT.BIN"), "n");
    EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), c.failed);
  }
}

TEST(KermitReceiver, InitThenBreakCreatesNothing) {
  KermitRig r;
  TempDir dir;
  ReceiveRun run = Receive(r, dir, {kInit, kInitAck, Send(Pkt('B', 1, "")), Ack(1)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(KermitReceiver, RepeatsAreAnsweredAgainAndWrittenOnce) {
  KermitRig r;
  TempDir dir;
  ReceiveRun run = Receive(r, dir,
                           {kInit, kInitAck, kInit, kInitAck,  // our answer to the Send-Init was lost
                            Send(Pkt('F', 1, "R.BIN")), Ack(1), Send(Pkt('F', 1, "R.BIN")), Ack(1),
                            Send(Pkt('D', 2, "xy")), Ack(2), Send(Pkt('D', 2, "xy")), Ack(2),
                            Send(Pkt('Z', 3, "")), Ack(3), Send(Pkt('Z', 3, "")), Ack(3),
                            Send(Pkt('B', 4, "")), Ack(4)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(ReadFile(dir / "R.BIN"), "xy");
  EXPECT_EQ(dir.Count(), 1u);
  EXPECT_EQ(r.station.host.announced.size(), 1u);
}

// A file the host refuses (an existing file it keeps) is skipped alone: "X" in the acknowledgement
// of its header, "N" for its attributes, "X" for data a sender sends anyway; the next file is taken.
TEST(KermitReceiver, AFileTheHostRefusesIsSkippedAndTheNextTaken) {
  KermitRig r;
  TempDir dir;
  r.station.host.choosePath = [&](const std::string& name) { return name == "OLD.BIN" ? std::string() : dir / name; };
  ReceiveRun run = Receive(r, dir,
                           {kInit, kInitAck, Send(Pkt('F', 1, "OLD.BIN")), Expect(Pkt('Y', 1, "X")),
                            Send(Pkt('A', 2, "1!5")), Expect(Pkt('Y', 2, "N")), Send(Pkt('D', 3, "x")),
                            Expect(Pkt('Y', 3, "X")), Send(Pkt('Z', 4, "D")), Ack(4), Send(Pkt('F', 5, "NEW.BIN")), Ack(5),
                            Send(Pkt('D', 6, "new")), Ack(6), Send(Pkt('Z', 7, "")), Ack(7), Send(Pkt('B', 8, "")), Ack(8)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(ReadFile(dir / "NEW.BIN"), "new");
  EXPECT_EQ(dir.Count(), 1u);
  EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
}

// A file that cannot be created ends the transfer, and the sender is told why.
TEST(KermitReceiver, ACreateFailureTellsTheSender) {
  KermitRig r;
  TempDir dir;
  r.station.host.choosePath = [](const std::string& name) { return "/nonexistent-dir/" + name; };
  ReceiveRun run = Receive(r, dir, {kInit, kInitAck, Send(Pkt('F', 1, "A.BIN")),
                                    Expect(Pkt('E', 1, "Cannot create /nonexistent-dir/A.BIN")), Silence(3000)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 1);
}

// A file whose attributes say text: CR LF is stored as LF, also when the CR ends one data field
// and the LF starts the next; a CR without LF stays, and so does one that ends the file.
TEST(KermitReceiver, ATextFileIsStoredWithLf) {
  KermitRig r;
  r.s.options = ParseServerArguments({"--kermit-extensions"});
  TempDir dir;
  ReceiveRun run = Receive(r, dir,
                           {kInit, kInitAck, Send(Pkt('F', 1, "t.txt")), Ack(1), Send(Pkt('A', 2, "\"!A")), Ack(2),
                            Send(Pkt('D', 3, "ab#M")), Ack(3), Send(Pkt('D', 4, "#Jc#M")), Ack(4), Send(Pkt('D', 5, "d#M")),
                            Ack(5), Send(Pkt('Z', 6, "")), Ack(6), Send(Pkt('B', 7, "")), Ack(7)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(Hex(ReadFile(dir / "t.txt")), Hex("ab\nc\rd\r"));
}

TEST(KermitReceiver, APacketTwoBehindFails) {
  KermitRig r;
  TempDir dir;
  ReceiveRun run = Receive(r, dir,
                           {kInit, kInitAck, Send(Pkt('F', 1, "T.BIN")), Ack(1), Send(Pkt('D', 2, "a")), Ack(2),
                            Send(Pkt('D', 3, "b")), Ack(3), Send(Pkt('D', 2, "a")),
                            Expect(Pkt('E', 4, "The remote sent packet 2 while 4 was due")), Silence(3000)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(ReadFile(dir / "T.BIN"), "ab") << "a failed file keeps what was written";
}

TEST(KermitReceiver, SequenceWrapsAt63) {
  KermitRig r;
  TempDir dir;
  std::vector<Step> steps = {kInit, kInitAck, Send(Pkt('F', 1, "W.BIN")), Ack(1)};
  std::string expected;
  for (int seq = 2; seq <= 63; ++seq) {
    std::string d(1, static_cast<char>('A' + seq % 26));
    expected += d;
    steps.push_back(Send(Pkt('D', seq, d)));
    steps.push_back(Ack(seq));
  }
  // After 63 comes 0; a repeat of 63 then counts as the previous packet.
  for (Step s : {Send(Pkt('D', 63, "L")), Ack(63), Send(Pkt('D', 0, "0")), Ack(0), Send(Pkt('D', 1, "1")), Ack(1),
                 Send(Pkt('Z', 2, "")), Ack(2), Send(Pkt('B', 3, "")), Ack(3)})
    steps.push_back(s);
  expected += "01";
  ReceiveRun run = Receive(r, dir, steps);
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(ReadFile(dir / "W.BIN"), expected);
}

TEST(KermitReceiver, BadInitIsNakedAndItsSequenceIsNotExamined) {
  KermitRig r;
  TempDir dir;
  std::string garbled = Pkt('S', 0, kOurParams);
  garbled[5] ^= 0x10;
  // The sender's padding request is followed: three NULs before each answer.
  const std::string padded = std::string("~*#@-#");
  ReceiveRun run = Receive(r, dir,
                           {Send(garbled), Expect(Pkt('N', 0, "")), Send(Pkt('S', 5, padded)),
                            Expect(std::string(3, '\0') + Pkt('Y', 0, kBasicParams)), Send(Pkt('B', 1, "")),
                            Expect(std::string(3, '\0') + Pkt('Y', 1, ""))});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
}

TEST(KermitReceiver, ErrorPacketAborts) {
  KermitRig r;
  TempDir dir;
  ReceiveRun run = Receive(r, dir, {kInit, kInitAck, Send(Pkt('E', 1, "disk full")), Silence(3000)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 1);
  EXPECT_TRUE(HasStatus(r, "Aborting:\ndisk full\n"));
}

TEST(KermitReceiver, NamesAreReducedAndCutInsideTheDirectory) {
  struct Case {
    std::string sent, stored;
  };
  const std::string longName = std::string(80, 'n') + ".bin";
  const Case cases[] = {{"C:\\DATA\\..\\REPORT.TXT", "REPORT.TXT"},
                        {"dir/sub/file.bin", "file.bin"},
                        {"", "UNTITLED.000"},
                        // The 50-byte path buffer: "/tmp/tkXXXXXX/" and the first 35 characters.
                        {longName, longName.substr(0, 35)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    KermitRig r;
    TempDir dir;
    ReceiveRun run = Receive(r, dir,
                             {kInit, kInitAck, Send(Pkt('F', 1, c.sent)), Ack(1), Send(Pkt('D', 2, "x")), Ack(2),
                              Send(Pkt('Z', 3, "")), Ack(3), Send(Pkt('B', 4, "")), Ack(4)});
    EXPECT_EQ(run.script, "");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(ReadFile(dir / c.stored), "x");
    EXPECT_EQ(dir.Count(), 1u);
  }
}

// The receiver waits for the Send-Init without a NAK of its own; a cancel then sends one error
// packet (a Kermit sender ignores the abort sequence of the other protocols) at the sender's next
// packet, or 2 s later when none comes, and ends.
TEST(KermitReceiver, WaitsForTheInitUntilCancelledThenTellsTheSender) {
  KermitRig r;
  TempDir dir;
  r.station.view.CancelAt(30000);
  std::string got;
  uint32_t firstAt = 0;
  r.station.host.direction = kDirectionReceive;
  uint16_t result = r.RunEngine(KermitReceive, [&] {
    got = r.peer.Read(1, 60000);
    firstAt = r.peer.NowMs();
    got += r.peer.ReadUntilQuiet(3000);
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(firstAt, 32000u) << "no NAK of its own before the cancel";
  EXPECT_EQ(Hex(got), Hex(Pkt('E', 0, "Cancelled")));
}

// A cancel while the sender is busy: the error packet answers the sender's next packet, with its
// number (a peer that empties its input after each packet would throw away one sent earlier).
TEST(KermitReceiver, ACancelAnswersTheSendersNextPacketWithAnError) {
  KermitRig r;
  TempDir dir;
  r.station.view.CancelAt(5000);
  ReceiveRun run = Receive(r, dir,
                           {kInit, kInitAck, Send(Pkt('F', 1, "X.BIN")), Ack(1), Send(Pkt('D', 2, "ab")), Ack(2),
                            Sleep(6000), Send(Pkt('D', 3, "cd")), Expect(Pkt('E', 3, "Cancelled"), 100),
                            Silence(5000)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(ReadFile(dir / "X.BIN"), "ab");
}

TEST(KermitReceiver, NaksTheExpectedPacketAfterTenSilentSeconds) {
  KermitRig r;
  TempDir dir;
  ReceiveRun run = Receive(r, dir,
                           {kInit, kInitAck, Send(Pkt('F', 1, "S.BIN")), Ack(1), Silence(9900),
                            Expect(Pkt('N', 2, ""), 200), Send(Pkt('D', 2, "z")), Ack(2), Send(Pkt('Z', 3, "")), Ack(3),
                            Send(Pkt('B', 4, "")), Ack(4)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(ReadFile(dir / "S.BIN"), "z");
}

// With the extensions and a sender that offers them: the extended answer (the capabilities both
// offer, window 31, our 9024), an all-capital name stored in lower case, the attribute packet's
// length as the total (here it disagrees with the data: the data decides the file) and its date
// handed to the host; data out of order is kept and written in order, each gap NAKed once, a
// repeat acknowledged again and written once.
TEST(KermitReceiver, AWindowKeepsPacketsAheadAndWritesThemInOrder) {
  setenv("TZ", "UTC", 1);
  tzset();
  KermitRig r;
  r.s.options = ParseServerArguments({"--kermit-extensions"});
  TempDir dir;
  const std::string offer = kBasicParams + "Y1~.?%9";  // CAPAS 14, window 31, MAXLX 500
  // ... then no checkpoints, nothing claimed, and the system id: Unix.
  const std::string answer = kBasicParams + "N1 .?~~" + "0___ \"U1";
  const std::string attributes = std::string("\"\"B8#1") + "20240102 03:04:05" + "1\"10";
  const std::string d3(300, 'x'), d4 = "four", d5 = "#M#J", d6 = "six";
  ReceiveRun run = Receive(r, dir,
                           {Send(Pkt('S', 0, offer)), Expect(Pkt('Y', 0, answer)), Send(Pkt('F', 1, "UPPER.BIN")), Ack(1),
                            Send(Pkt('A', 2, attributes)), Ack(2), Send(Pkt('D', 4, d4)), Ack(4),
                            Expect(Pkt('N', 3, "")), Send(PktLong('D', 3, d3, 1)), Ack(3), Send(Pkt('D', 4, d4)), Ack(4),
                            Send(Pkt('D', 6, d6)), Ack(6), Expect(Pkt('N', 5, "")), Send(Pkt('D', 6, d6)), Ack(6),
                            Send(Pkt('D', 5, d5)), Ack(5), Send(Pkt('Z', 7, "")), Ack(7), Send(Pkt('B', 8, "")), Ack(8)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(ReadFile(dir / "upper.bin"), d3 + d4 + "\r\n" + d6);
  EXPECT_EQ(r.station.host.announced, std::vector<std::string>{"upper.bin"});
  EXPECT_TRUE(HasStatus(r, "filetime: 1704164645"));
  int totals = 0;
  for (const HostMessage& e : r.station.host.events)
    if (e.code == HC_TOTAL_SIZE) {
      ++totals;
      EXPECT_EQ(e.value, 10u);
    }
  EXPECT_EQ(totals, 1);
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
}

// Names: with the extensions an all-capital name is stored in lower case unless the host asks for
// literal names; a name with any small letter, and every name without the extensions, stays.
TEST(KermitReceiver, AllCapitalNamesAreStoredInLowerCaseWithTheExtensions) {
  struct Case {
    std::vector<std::string> words;
    std::string sent, stored;
  };
  const Case cases[] = {{{"--kermit-extensions"}, "R3000.BIN", "r3000.bin"},
                        {{"--kermit-extensions"}, "Mixed.BIN", "Mixed.BIN"},
                        {{"--kermit-extensions"}, "123_#.9", "123_#.9"},
                        {{"--kermit-extensions", "--kermit-names=literal"}, "R3000.BIN", "R3000.BIN"},
                        {{}, "R3000.BIN", "R3000.BIN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    KermitRig r;
    r.s.options = ParseServerArguments(c.words);
    TempDir dir;
    ReceiveRun run = Receive(r, dir,
                             {kInit, kInitAck, Send(Pkt('F', 1, c.sent)), Ack(1), Send(Pkt('D', 2, "x")), Ack(2),
                              Send(Pkt('Z', 3, "")), Ack(3), Send(Pkt('B', 4, "")), Ack(4)});
    EXPECT_EQ(run.script, "");
    EXPECT_EQ(ReadFile(dir / c.stored), "x");
    EXPECT_EQ(dir.Count(), 1u);
  }
}

// A sender with the described six-field Send-Init gets exactly today's six-field answer, and the
// transfer is basic Kermit, whether the host switched the extensions on or not; so does one with
// the extended fields when the host did not switch them on (eight fields, as before).
TEST(KermitReceiver, TheExtensionsChangeNothingForABasicSenderOrABasicHost) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string offer, answer;
  };
  const Case cases[] = {
      {"six fields, extensions on", {"--kermit-extensions"}, kBasicParams, kBasicParams},
      {"six fields, extensions off", {}, kBasicParams, kBasicParams},
      {"C-Kermit's fields, extensions off", {}, "~/ @-#Y1 2! ~0___B\"U1A<", kBasicParams + "N1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KermitRig r;
    r.s.options = ParseServerArguments(c.words);
    TempDir dir;
    ReceiveRun run = Receive(r, dir,
                             {Send(Pkt('S', 0, c.offer)), Expect(Pkt('Y', 0, c.answer)), Send(Pkt('F', 1, "Basic.bin")),
                              Ack(1), Send(Pkt('D', 2, "ab#M")), Ack(2), Send(Pkt('Z', 3, "")), Ack(3),
                              Send(Pkt('B', 4, "")), Ack(4)});
    EXPECT_EQ(run.script, "");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(ReadFile(dir / "Basic.bin"), "ab\r");
  }
}

}  // namespace
}  // namespace tarsel::sim
