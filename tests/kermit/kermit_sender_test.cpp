// The Kermit sender against a scripted receiver on the simulated line, in virtual time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "kermit/kermit_send.h"
#include "kermit_test_support.h"
#include "shell/host_link.h"

namespace tarsel::sim {
namespace {

struct SendRun {
  uint16_t result = 0xFFFF;
  std::string script;
};

SendRun SendFiles(KermitRig& r, const std::vector<std::string>& paths, const std::vector<Step>& steps) {
  r.station.host.direction = kDirectionSend;
  r.station.host.sendPaths = paths;
  SendRun run;
  run.result = r.RunEngine(KermitSend, [&] { run.script = RunScript(r.peer, steps); });
  return run;
}

bool HasStatus(const KermitRig& r, const std::string& text) {
  auto t = r.station.host.StatusTexts();
  return std::find(t.begin(), t.end(), text) != t.end();
}

const Step kInit = Expect(Pkt('S', 0, kOurSendInit));
// A basic receiver's answer: six fields, so the transfer keeps the type-1 check.
const Step kInitAck = Send(Pkt('Y', 0, kBasicParams));
Step Ack(int seq) { return Send(Pkt('Y', seq, "")); }

TEST(KermitSender, OneFileThenZeroBytesThenBreak) {
  KermitRig r;
  TempDir dir;
  WriteFile(dir / "ONE.TXT", "abc\r");
  WriteFile(dir / "EMPTY", "");
  SendRun run = SendFiles(r, {dir / "ONE.TXT", dir / "EMPTY"},
                          {kInit, kInitAck, Expect(Pkt('F', 1, "ONE.TXT")), Ack(1), Expect(Pkt('D', 2, "abc#M")), Ack(2),
                           Expect(Pkt('Z', 3, "")), Ack(3),
                           // A file without data: no D packet.
                           Expect(Pkt('F', 4, "EMPTY")), Ack(4), Expect(Pkt('Z', 5, "")), Ack(5),
                           Expect(Pkt('B', 6, "")), Ack(6)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(HasStatus(r, "Sending ONE.TXT"));
  EXPECT_TRUE(HasStatus(r, "Sending EMPTY"));
  EXPECT_EQ(r.station.host.Count(HC_FILE_INFO), 3) << "each file fetched once, and once more for the end";
}

// A receiver that cannot write the file answers a data packet with "X": the sender stops that file
// (its end of file says "D", discard), counts it failed, and goes on with the next one.
TEST(KermitSender, AnAcknowledgementWithXStopsTheFile) {
  KermitRig r;
  TempDir dir;
  WriteFile(dir / "BIG", std::string(300, 'b'));
  WriteFile(dir / "NEXT", "n");
  SendRun run = SendFiles(r, {dir / "BIG", dir / "NEXT"},
                          {kInit, kInitAck, Expect(Pkt('F', 1, "BIG")), Ack(1), Expect(Pkt('D', 2, std::string(86, 'b'))),
                           Send(Pkt('Y', 2, "X")), Expect(Pkt('Z', 3, "D")), Ack(3), Expect(Pkt('F', 4, "NEXT")), Ack(4),
                           Expect(Pkt('D', 5, "n")), Ack(5), Expect(Pkt('Z', 6, "")), Ack(6), Expect(Pkt('B', 7, "")),
                           Ack(7)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
}

// The receiver's QCTL is the prefix it sends with: our data keeps our own "#" whatever it says.
TEST(KermitSender, DataIsEncodedWithOurOwnPrefix) {
  KermitRig r;
  TempDir dir;
  WriteFile(dir / "Q.BIN", "a\r#!");
  SendRun run = SendFiles(r, {dir / "Q.BIN"},
                          {kInit, Send(Pkt('Y', 0, "~* @-!")), Expect(Pkt('F', 1, "Q.BIN")), Ack(1),
                           Expect(Pkt('D', 2, "a#M##!")), Ack(2), Expect(Pkt('Z', 3, "")), Ack(3), Expect(Pkt('B', 4, "")),
                           Ack(4)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
}

// C-Kermit's user interrupting the batch: "Z" in an acknowledgement ends the file (its end of file
// says "D") and the batch (B at once; the next file is never fetched); the file counts as failed
// and the transfer did not complete. With one packet in flight and with a window.
TEST(KermitSender, AnAcknowledgementWithZStopsTheBatch) {
  struct Case {
    const char* name;
    bool windowed;
  };
  TempDir dir;
  WriteFile(dir / "BIG", std::string(600, 'b'));
  WriteFile(dir / "NEXT", "n");
  const std::string field(86, 'b');
  for (const Case c : {Case{"one in flight", false}, Case{"window of 2", true}}) {
    SCOPED_TRACE(c.name);
    KermitRig r;
    std::vector<Step> steps;
    if (c.windowed) {
      r.s.options = ParseServerArguments({"--kermit-extensions"});
      steps = {Expect(Pkt('S', 0, kOurExtParams)), Send(Pkt('Y', 0, kBasicParams + "N1" + " $\"")),
               Expect(Pkt('F', 1, "BIG")), Ack(1), Expect(Pkt('D', 2, field) + Pkt('D', 3, field)),
               Send(Pkt('Y', 2, "Z")), Expect(Pkt('Z', 4, "D")), Ack(4), Expect(Pkt('B', 5, "")), Ack(5)};
    } else {
      steps = {kInit, kInitAck, Expect(Pkt('F', 1, "BIG")), Ack(1), Expect(Pkt('D', 2, field)), Send(Pkt('Y', 2, "Z")),
               Expect(Pkt('Z', 3, "D")), Ack(3), Expect(Pkt('B', 4, "")), Ack(4)};
    }
    SendRun run = SendFiles(r, {dir / "BIG", dir / "NEXT"}, steps);
    EXPECT_EQ(run.script, "");
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
    EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 0);
    EXPECT_EQ(r.station.host.Count(HC_FILE_INFO), 1) << "NEXT is never fetched";
    EXPECT_TRUE(HasStatus(r, "The receiver cancelled the batch at BIG"));
  }
}

// The check of the packets after the Send-Init follows the receiver's answer: type 3 only when it
// asks for "3" too. The data fields shrink by the two extra check characters (84 + 16 "A" for 100
// bytes against 86 + 14); the receiver's acknowledgements carry the same check.
TEST(KermitSender, TheAnswerDecidesTheBlockCheck) {
  struct Case {
    const char* name;
    std::string answer;
    bool type3;
  };
  const Case cases[] = {
      {"answer 3", kOurParams, true},
      {"gkermit-like answer 3", "~' @-#Y3~*!J*0+++J\"U1@O", true},
      {"answer 1", kBasicParams + "N1", false},
      {"C-Kermit-like answer 1", "~/ @-#Y1 2! ~0___B\"U1A<", false},
      {"answer 2", kBasicParams + "N2", false},
      {"six fields", kBasicParams, false},
      {"seven fields", kBasicParams + "N", false},
  };
  TempDir dir;
  WriteFile(dir / "T.BIN", std::string(100, 'A'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string (*P)(char, int, std::string_view, char) = c.type3 ? Pkt3 : Pkt;
    auto Y = [&](int seq) { return Send(P('Y', seq, "", '\r')); };
    const size_t first = c.type3 ? 84 : 86;
    KermitRig r;
    SendRun run = SendFiles(r, {dir / "T.BIN"},
                            {kInit, Send(Pkt('Y', 0, c.answer)), Expect(P('F', 1, "T.BIN", '\r')), Y(1),
                             Expect(P('D', 2, std::string(first, 'A'), '\r')), Y(2),
                             Expect(P('D', 3, std::string(100 - first, 'A'), '\r')), Y(3), Expect(P('Z', 4, "", '\r')),
                             Y(4), Expect(P('B', 5, "", '\r')), Y(5)});
    EXPECT_EQ(run.script, "");
    EXPECT_EQ(run.result, 0);
  }
}

TEST(KermitSender, NoFileFailsAfterTheInit) {
  KermitRig r;
  SendRun run = SendFiles(r, {}, {kInit, kInitAck, Expect(Pkt('E', 1, "No file to send")), Silence(3000)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 1);
}

TEST(KermitSender, NaksResendOrAcknowledge) {
  KermitRig r;
  TempDir dir;
  WriteFile(dir / "N.BIN", "hi");
  SendRun run = SendFiles(r, {dir / "N.BIN"},
                          {kInit, Send(Pkt('N', 0, "")), kInit, Send(Pkt('N', 7, "")), kInit, kInitAck,
                           Expect(Pkt('F', 1, "N.BIN")),
                           Send(Pkt('N', 2, "")),  // a NAK for the next packet acknowledges this one
                           Expect(Pkt('D', 2, "hi")), Send(Pkt('N', 2, "")), Expect(Pkt('D', 2, "hi")),
                           Ack(1),  // an old acknowledgement: passed over, sent again when the wait is over
                           Silence(9900), Expect(Pkt('D', 2, "hi"), 200), Ack(2), Expect(Pkt('Z', 3, "")), Ack(3), Expect(Pkt('B', 4, "")),
                           Ack(4)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
}

// A reply that came late (after the sender had sent the packet again) leaves a second, stale
// answer queued. The sender passes stale answers over within its wait; taking them as a reason to
// send again would double every later packet, since each repeat draws one more stale answer.
TEST(KermitSender, StaleAnswersArePassedOverNotAnsweredWithARepeat) {
  struct Case {
    const char* name;
    std::vector<Step> stale;  // what arrives after D 3 besides its acknowledgement
  };
  const Case cases[] = {
      {"the answer to the repeat of D 2", {Ack(2)}},
      {"an old NAK", {Send(Pkt('N', 1, ""))}},
      {"both", {Ack(2), Send(Pkt('N', 2, "")), Ack(1)}},
  };
  TempDir dir;
  WriteFile(dir / "LATE.BIN", std::string(150, 'a'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KermitRig r;
    std::vector<Step> steps = {kInit, kInitAck, Expect(Pkt('F', 1, "LATE.BIN")), Ack(1),
                               Expect(Pkt('D', 2, std::string(86, 'a'))),
                               // the answer is late: the packet goes again after 10 s, then both come
                               Expect(Pkt('D', 2, std::string(86, 'a')), 10500), Ack(2),
                               Expect(Pkt('D', 3, std::string(64, 'a')))};
    for (const Step& st : c.stale) steps.push_back(st);
    for (const Step& st : {Ack(3), Expect(Pkt('Z', 4, "")), Ack(4), Expect(Pkt('B', 5, "")), Ack(5), Silence(11000)})
      steps.push_back(st);
    SendRun run = SendFiles(r, {dir / "LATE.BIN"}, steps);
    EXPECT_EQ(run.script, "");
    EXPECT_EQ(run.result, 0);
  }
}

TEST(KermitSender, AnswersEolOfSpaceGivesLfAndNulPrefixStaysHash) {
  KermitRig r;
  TempDir dir;
  WriteFile(dir / "L.BIN", "\x01");
  const std::string answer = std::string("~*#@ ") + '\0';  // 3 pads, EOL unchar 0, QCTL NUL
  const std::string pad(3, '\0');
  SendRun run = SendFiles(r, {dir / "L.BIN"},
                          {kInit, Send(Pkt('Y', 0, answer)), Expect(pad + Pkt('F', 1, "L.BIN", '\n')),
                           Ack(1), Expect(pad + Pkt('D', 2, "#A", '\n')), Ack(2), Expect(pad + Pkt('Z', 3, "", '\n')),
                           Ack(3), Expect(pad + Pkt('B', 4, "", '\n')), Ack(4)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
}

TEST(KermitSender, NamesAreReducedAndCut) {
  KermitRig r;
  TempDir dir;
  const std::string drive = "C:\\DIR\\A.TXT";  // one file name holding a drive and backslashes
  const std::string longName = std::string(60, 'q');
  WriteFile(dir / drive, "1");
  WriteFile(dir / longName, "2");
  SendRun run = SendFiles(r, {dir / drive, dir / longName},
                          {kInit, kInitAck, Expect(Pkt('F', 1, "A.TXT")), Ack(1), Expect(Pkt('D', 2, "1")), Ack(2),
                           Expect(Pkt('Z', 3, "")), Ack(3), Expect(Pkt('F', 4, longName.substr(0, 49))), Ack(4),
                           Expect(Pkt('D', 5, "2")), Ack(5), Expect(Pkt('Z', 6, "")), Ack(6), Expect(Pkt('B', 7, "")),
                           Ack(7)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(HasStatus(r, "Sending A.TXT"));
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"C:\\a\\b.txt", "b.txt"}, Case{"dir/sub/f.bin", "f.bin"}, Case{"A:NAME", "NAME"},
                        Case{"x:y\\z:w", "z:w"}, Case{"plain", "plain"}, Case{"end/", ""}}) {
    std::string b = c.in;
    KermitStripDirectory(b.data());
    EXPECT_EQ(std::string(b.c_str()), c.out) << c.in;
  }
}

TEST(KermitSender, FailuresFromThePeerOrTheFile) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* status;
  };
  TempDir dir;
  WriteFile(dir / "E.BIN", "e");
  const Case cases[] = {
      {"error packet", {kInit, Send(Pkt('E', 0, "no space")), Silence(3000)}, "Aborting:\nno space\n"},
      {"an S for an answer",
       {kInit, Send(Pkt('S', 0, kOurSendInit)),
        Expect(Pkt('E', 0, "The remote answered the Send-Init with an unexpected packet (type S)")), Silence(3000)},
       "The remote answered the Send-Init with an unexpected packet (type S)"},
      {"error for the header",
       {kInit, kInitAck, Expect(Pkt('F', 1, "E.BIN")), Send(Pkt('E', 1, "refused")), Silence(3000)},
       "Aborting:\nrefused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KermitRig r;
    SendRun run = SendFiles(r, {dir / "E.BIN"}, c.steps);
    EXPECT_EQ(run.script, "");
    EXPECT_EQ(run.result, 1);
    if (c.status) {
      EXPECT_TRUE(HasStatus(r, c.status));
    }
  }
  KermitRig r;
  SendRun run = SendFiles(r, {dir / "missing.bin"},
                          {kInit, kInitAck, Expect(Pkt('E', 1, "Cannot open file missing.bin")), Silence(3000)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 1);
  EXPECT_TRUE(HasStatus(r, "Cannot open file missing.bin"));
}

TEST(KermitSender, SilentPeerWithCancelAndWithout) {
  TempDir dir;
  WriteFile(dir / "Q.BIN", "q");
  const std::string init = Pkt('S', 0, kOurSendInit);
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel at 3 s" : "no cancel");
    KermitRig r;
    if (cancel) r.station.view.CancelAt(3000);
    std::string first, rest;
    uint32_t restAt = 0;
    SendRun run;
    r.station.host.direction = kDirectionSend;
    r.station.host.sendPaths = {dir / "Q.BIN"};
    run.result = r.RunEngine(KermitSend, [&] {
      first = r.peer.Read(init.size(), 1000);
      rest = r.peer.Read(1, 60000);
      restAt = r.peer.NowMs();
      rest += r.peer.ReadUntilQuiet(12000, 200000);
    });
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(first, init) << "the Send-Init goes out at once";
    // Cancel: one error packet, which a Kermit receiver takes as the end, after 2 s without an
    // answer; otherwise the remaining ten attempts, one every 10 s, and an error packet that
    // says the remote stopped answering and for how long.
    EXPECT_EQ(restAt, cancel ? 5000u : 10000u);
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += init;
    EXPECT_EQ(Hex(rest),
              Hex(cancel ? Pkt('E', 0, "Cancelled") : ten + Pkt('E', 0, "The remote stopped answering (nothing heard for 110 s)")));
  }
}

// With the extensions and a receiver that offers a window of 31, long packets of up to 500 and
// attributes: the attribute packet follows the header; 31 data packets go without an answer and
// then the sender waits; a NAK sends just that packet again; acknowledgements out of order do not
// move the window past the oldest unacknowledged packet; its acknowledgement opens the whole
// window again.
TEST(KermitSender, AWindowOf31WithSelectiveRetransmission) {
  setenv("TZ", "UTC", 1);
  tzset();
  KermitRig r;
  r.s.options = ParseServerArguments({"--kermit-extensions"});
  TempDir dir;
  const std::string field(498, 'q');  // LENX 499 of the 500 the receiver takes, type 1
  WriteFile(dir / "WIN.BIN", std::string(62 * 498, 'q') + std::string(100, 'r'));
  struct timeval times[2] = {{1704164645, 0}, {1704164645, 0}};  // 2024-01-02 03:04:05 UTC
  ASSERT_EQ(utimes((dir / "WIN.BIN").c_str(), times), 0);
  ASSERT_EQ(chmod((dir / "WIN.BIN").c_str(), 0640), 0);
  const std::string answer = kBasicParams + "N1" + " .?%9";  // window 31, MAXLX 5 * 95 + 25 = 500
  // Binary, Unix with mode 640, the date, 31 K, 30,976 bytes.
  const std::string attributes = std::string("\"\"B8.\"U1,#640#1") + "20240102 03:04:05" + "!\"31" + "1%30976";
  auto D = [&](int seq) { return PktLong('D', seq, field, 1); };
  std::string first31, next31, acks4to33, acksNext;
  for (int n = 3; n <= 33; ++n) first31 += D(n);
  for (int n = 4; n <= 33; ++n) acks4to33 += Pkt('Y', n, "");
  for (int n = 34; n <= 64; ++n) {
    next31 += D(n % 64);
    acksNext += Pkt('Y', n % 64, "");
  }
  SendRun run = SendFiles(r, {dir / "WIN.BIN"},
                          {Expect(Pkt('S', 0, kOurExtParams)), Send(Pkt('Y', 0, answer)), Expect(Pkt('F', 1, "WIN.BIN")),
                           Ack(1), Expect(Pkt('A', 2, attributes)), Ack(2), Expect(first31), Silence(1500),
                           Send(Pkt('N', 10, "")), Expect(D(10)), Send(acks4to33), Silence(3000), Ack(3),
                           Expect(next31), Send(acksNext), Expect(PktLong('D', 1, std::string(100, 'r'), 1)), Ack(1),
                           Expect(Pkt('Z', 2, "")), Ack(2), Expect(Pkt('B', 3, "")), Ack(3)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
}

// A NAK for the packet after the window is an acknowledgement of the last packet sent only when
// every earlier one is acknowledged: with the oldest still open it asks for that one again (it
// once took the whole window as acknowledged and went on to the end of file the receiver never
// had data for).
TEST(KermitSender, ANakPastTheWindowIsNoAcknowledgementOfIt) {
  KermitRig r;
  r.s.options = ParseServerArguments({"--kermit-extensions"});
  TempDir dir;
  WriteFile(dir / "W.BIN", std::string(3 * 86, 'w'));
  const std::string answer = kBasicParams + "N1" + " $\"";  // windows only, a window of 2
  const std::string field(86, 'w');
  SendRun run = SendFiles(r, {dir / "W.BIN"},
                          {Expect(Pkt('S', 0, kOurExtParams)), Send(Pkt('Y', 0, answer)), Expect(Pkt('F', 1, "W.BIN")),
                           Ack(1), Expect(Pkt('D', 2, field) + Pkt('D', 3, field)), Send(Pkt('N', 4, "")),
                           Expect(Pkt('D', 2, field)), Ack(2), Expect(Pkt('D', 4, field)),
                           // Now every packet before 4 is acknowledged but 3: still not the last one's ACK.
                           Send(Pkt('N', 5, "")), Expect(Pkt('D', 3, field)), Ack(3), Send(Pkt('N', 5, "")),
                           Expect(Pkt('Z', 5, "")), Ack(5), Expect(Pkt('B', 6, "")), Ack(6)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
}

// One packet in flight with long packets: a NAK for the packet makes it go again shorter (filled
// again from where it began), but after an answer that was damaged, or none, the receiver may hold
// the packet already: it goes again unchanged (a shorter copy would be taken for a repeat and the
// bytes between the two ends sent twice). Every control character is prefixed after a packet was
// refused twice (U-Boot's loadb refuses raw control characters at any length).
TEST(KermitSender, APacketIsShortenedOnlyWhenTheReceiverSurelyLacksIt) {
  KermitRig r;
  r.s.options = ParseServerArguments({"--kermit-extensions"});
  TempDir dir;
  WriteFile(dir / "S.BIN", std::string(1000, 'm') + "\x05");
  const std::string answer = kBasicParams + "N1" + " \"!%9";  // long packets, MAXLX 500
  std::string damagedAck = Pkt('Y', 2, "");
  damagedAck[damagedAck.size() - 2] ^= 1;
  SendRun run = SendFiles(r, {dir / "S.BIN"},
                          {Expect(Pkt('S', 0, kOurExtParams)), Send(Pkt('Y', 0, answer)), Expect(Pkt('F', 1, "S.BIN")),
                           Ack(1), Expect(PktLong('D', 2, std::string(498, 'm'), 1)), Send(damagedAck),
                           // Unchanged; the packets after it are shorter (250).
                           Expect(PktLong('D', 2, std::string(498, 'm'), 1)), Ack(2),
                           Expect(PktLong('D', 3, std::string(248, 'm'), 1)), Send(Pkt('N', 3, "")),
                           Expect(PktLong('D', 3, std::string(123, 'm'), 1)), Send(Pkt('N', 3, "")),
                           Expect(Pkt('D', 3, std::string(86, 'm'))), Ack(3),
                           Expect(Pkt('D', 4, std::string(86, 'm'))), Send(Pkt('E', 4, "enough"))});
  EXPECT_EQ(run.script, "");
}

// With the extensions, a break whose answer never comes after every file was acknowledged (the
// receiver answered and ended; the answer was lost) ends the batch as complete after three
// silent waits; the file counts as done.
TEST(KermitSender, ALostAnswerToTheBreakAfterEveryFile) {
  KermitRig r;
  r.s.options = ParseServerArguments({"--kermit-extensions"});
  TempDir dir;
  WriteFile(dir / "L.BIN", "l");
  SendRun run = SendFiles(r, {dir / "L.BIN"},
                          {Expect(Pkt('S', 0, kOurExtParams)), Send(Pkt('Y', 0, kBasicParams)), Expect(Pkt('F', 1, "L.BIN")),
                           Ack(1), Expect(Pkt('D', 2, "l")), Ack(2), Expect(Pkt('Z', 3, "")), Ack(3),
                           Expect(Pkt('B', 4, "")), Expect(Pkt('B', 4, ""), 11000), Expect(Pkt('B', 4, ""), 11000),
                           Silence(20000)});
  EXPECT_EQ(run.script, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
}

// The host's --kermit-window and --kermit-packet-length are what our Send-Init offers.
TEST(KermitSender, TheHostsWindowAndPacketLengthAreOffered) {
  KermitRig r;
  r.s.options = ParseServerArguments({"--kermit-extensions", "--kermit-window=4", "--kermit-packet-length=500"});
  TempDir dir;
  WriteFile(dir / "O.BIN", "o");
  SendRun run = SendFiles(r, {dir / "O.BIN"}, {Expect(Pkt('S', 0, kOurSendInit + " .$%9")), Send(Pkt('E', 0, "enough"))});
  EXPECT_EQ(run.script, "");
}

// The receiver's MAXLX decides the packets: at 94 or below (or without the long-packet bit) the
// basic format with its MAXL; from 95 up long packets whose LENX never exceeds it.
TEST(KermitSender, LongPacketsFollowTheReceiversMaxlx) {
  struct Case {
    const char* name;
    std::string tail;  // REPT, CAPAS, WINDO, MAXLX1, MAXLX2 of the answer
    size_t first;      // characters in the first data field
    bool asLong;
  };
  const Case cases[] = {
      {"MAXLX 94", " \"! ~", 86, false},
      {"no long-packet bit", " !!~~", 86, false},
      {"MAXLX 95", " \"!! ", 93, true},
      {"MAXLX 96", " \"!!!", 94, true},
      {"MAXLX 1000", " \"!*R", 998, true},
      {"MAXLX 9024", " \"!~~", 9022, true},
      {"long bit, no MAXLX: 500", " \"!", 498, true},
  };
  TempDir dir;
  WriteFile(dir / "L.BIN", std::string(12000, 'm'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KermitRig r;
    r.s.options = ParseServerArguments({"--kermit-extensions"});
    r.station.host.direction = kDirectionSend;
    r.station.host.sendPaths = {dir / "L.BIN"};
    std::string script;
    const std::string data(c.first, 'm');
    r.RunEngine(KermitSend, [&] {
      script = RunScript(r.peer, {Expect(Pkt('S', 0, kOurExtParams)), Send(Pkt('Y', 0, kBasicParams + "N1" + c.tail)),
                                  Expect(Pkt('F', 1, "L.BIN")), Ack(1),
                                  Expect(c.asLong ? PktLong('D', 2, data, 1) : Pkt('D', 2, data)),
                                  Send(Pkt('E', 2, "enough"))});
    });
    EXPECT_EQ(script, "");
  }
}

}  // namespace
}  // namespace tarsel::sim
