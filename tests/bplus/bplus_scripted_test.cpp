// RunBPlusSession on the simulated line against scripted hosts, byte for byte and in virtual time:
// the lead-in, rejected requests, names, uploads, resumption, silence and cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "bplus/bplus_adapter.h"
#include "bplus_wire.h"
#include "harness/sim_station.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "platform/host_wire.h"
#include "shell/host_link.h"
#include "shell/serial_port.h"

namespace tarsel::sim {
namespace {

namespace fs = std::filesystem;
using bplus::test::Ack;
using bplus::test::Frame;

// The literal is split because a hex escape takes in every hex digit after it, so the 0 would
// become part of the escape. The five bytes are DLE, two plus signs and the ack of packet 0.
const std::string kOpening = "\x10++\x10" "0";

// One engine under test with a scripted host at the other end. The members build on each other in
// order, world first; the callback set in the constructor captures this, so a Rig has to stay
// where it was made.
struct Rig {
  SimWorld world;
  SimLine line{world};
  SimStation station{world, line.a()};
  ScriptedPeer peer{world, line.b()};
  TempDir dir;
  Rig() {
    station.host.protocol = kBPlus;
    station.host.direction = kDirectionReceive;
    station.host.choosePath = [this](const std::string& name) { return dir.path + "/" + name.substr(0, 20); };
  }
  // Runs the engine and the script; returns the script's verdict.
  std::string Run(const std::vector<Step>& steps) {
    // Written by the script's thread and read only after both joins. It stays empty when every
    // step matched, which is what the tests compare with.
    std::string verdict;
    std::thread p = SpawnParty(world, [&] { verdict = RunScript(peer, steps); });
    std::thread e = station.StartEngine(bplus::RunBPlusSession);
    e.join();
    p.join();
    return verdict;
  }
  bool HasStatus(const std::string& text) const {
    for (const std::string& t : station.host.StatusTexts())
      if (t == text) return true;
    return false;
  }
};

TEST(BPlusSession, LeadInGivesUpAfterTenQuietSeconds) {
  Rig r;
  // The script listens two seconds beyond the ten, which also shows that the engine doesn't send
  // its opening again.
  EXPECT_EQ(r.Run({Expect(kOpening), Silence(12000)}), "");
  EXPECT_GE(r.world.NowMs(), 10000u);
  EXPECT_LT(r.world.NowMs(), 13000u);
  EXPECT_EQ(r.station.result, 1);
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE) + r.station.host.Count(HC_FILE_FAILED), 0);
}

TEST(BPlusSession, EnquiryAndStrayDleCostOneAttemptEach) {
  Rig r;
  uint32_t endedAt = 0;
  std::string verdict;
  std::thread p = SpawnParty(r.world, [&] {
    verdict = RunScript(r.peer, {Expect(kOpening), Sleep(1500), Send("\x05"), Expect(kOpening, 100), Send("\x10x"),
                                 Silence(12000)});
  });
  // Started without Rig::Run to note when the engine returns: the clock at the end of the test
  // would include the script's 12 quiet seconds. Started this way, the test opens the port itself.
  std::thread e = SpawnParty(r.world, [&] {
    CommOpenPort(r.station.session);
    bplus::RunBPlusSession(r.station.session);
    endedAt = r.world.NowMs();
  });
  e.join();
  p.join();
  EXPECT_EQ(verdict, "");
  // One quiet second, the ENQ (attempt 2), DLE x (attempt 3), then seven quiet seconds.
  EXPECT_GE(endedAt, 8400u);
  // The script speaks at 1.5 s, and the seven attempts left take a second each: 1.5 + 7 = 8.5 s,
  // plus the time of the bytes.
  EXPECT_LE(endedAt, 9000u);
}

TEST(BPlusSession, InvalidRequestsAreRejected) {
  struct Case {
    std::string request, status;
  } cases[] = {{"TXBfile", "Invalid transfer direction"}, {"TDZfile", "Invalid transfer type"}, {"T", "Invalid transfer direction"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Rig r;
    // Packets of both sides share one number sequence, so the answer to request 1 is packet 2. The
    // failure packet itself answers the request; no ack of packet 1 comes before it.
    EXPECT_EQ(r.Run({Expect(kOpening), Send(Frame(1, c.request)), Expect(Frame(2, "FNNot implemented")), Send(Ack(2)),
                     Silence(2000)}),
              "");
    EXPECT_TRUE(r.HasStatus(c.status));
    EXPECT_TRUE(r.station.host.announced.empty());
  }
}

TEST(BPlusSession, UnexpectedFirstPacketIsRejected) {
  Rig r;
  EXPECT_EQ(r.Run({Expect(kOpening), Send(Frame(1, "Nxx")), Expect(Frame(2, "FNUnexpected packet type")), Send(Ack(2))}),
            "");
  EXPECT_TRUE(r.HasStatus("Unexpected packet type"));
}

TEST(BPlusSession, LongNameIsCutTo63Characters) {
  Rig r;
  std::string name(70, 'n');
  // A repeating alphabet shows where a cut falls: the 63rd character has index 62, and 62 % 26 =
  // 10 makes it a k.
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(r.Run({Expect(kOpening), Send(Frame(1, "TDB" + name)), Expect(Ack(1)), Send(Frame(2, "Nabc")), Expect(Ack(2)),
                   Send(Frame(3, "TC")), Expect(Ack(3))}),
            "");
  ASSERT_EQ(r.station.host.announced.size(), 1u);
  EXPECT_EQ(r.station.host.announced[0], name.substr(0, 63));
  EXPECT_EQ(ReadFile(r.dir.path + "/" + name.substr(0, 20)), "abc");
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
  EXPECT_EQ(r.station.result, 0);
}

TEST(BPlusSession, RemoteNamesAreReducedBeforeAnyFileIsTouched) {
  Rig r;
  r.station.host.choosePath = nullptr;
  r.station.host.leaveFileInfoAlone = true;  // a host that leaves the path as announced
  r.station.host.receiveDir = "";
  fs::path cwd = fs::current_path();
  fs::create_directory(r.dir.path + "/sub");
  // One level down, so that a ../ taken at its word would still land inside the temporary
  // directory, where the test looks for it.
  fs::current_path(r.dir.path + "/sub");
  std::string v = r.Run({Expect(kOpening), Send(Frame(1, "TDB../escape.txt")), Expect(Ack(1)), Send(Frame(2, "Nabc")),
                         Expect(Ack(2)), Send(Frame(3, "TC")), Expect(Ack(3))});
  // The working directory belongs to the whole process, so it is restored before any check runs.
  fs::current_path(cwd);
  EXPECT_EQ(v, "");
  EXPECT_FALSE(fs::exists(r.dir.path + "/escape.txt"));
  EXPECT_EQ(ReadFile(r.dir.path + "/sub/escape.txt"), "abc");
}

TEST(BPlusSession, EmptyUploadSendsOnlyTransferComplete) {
  Rig r;
  r.station.host.direction = kDirectionSend;
  WriteFile(r.dir.path + "/empty.bin", "");
  r.station.host.sendPaths = {r.dir.path + "/empty.bin"};
  // An empty file has no N packet at all: the ack of the request is followed at once by TC as
  // packet 2. The closing silence shows that nothing comes after its ack.
  EXPECT_EQ(r.Run({Expect(kOpening), Send(Frame(1, "TUBempty.bin")), Expect(Ack(1) + Frame(2, "TC")), Send(Ack(2)),
                   Silence(3000)}),
            "");
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
}

TEST(BPlusSession, UploadOf1024BytesSendsTwoFullPackets) {
  Rig r;
  r.station.host.direction = kDirectionSend;
  WriteFile(r.dir.path + "/k.bin", std::string(1024, 'x'));
  r.station.host.sendPaths = {r.dir.path + "/k.bin"};
  // 1024 is exactly two blocks of 512. The end of the file must not produce an empty third data
  // packet, so TC takes number 4.
  const std::string full = "N" + std::string(512, 'x');
  EXPECT_EQ(r.Run({Expect(kOpening), Send(Frame(1, "TUBk.bin")), Expect(Ack(1) + Frame(2, full)), Send(Ack(2)),
                   Expect(Frame(3, full)), Send(Ack(3)), Expect(Frame(4, "TC")), Send(Ack(4)), Silence(3000)}),
            "");
  EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
}

TEST(BPlusSession, UploadOfAFileTheHostDoesNotOffer) {
  Rig r;
  r.station.host.direction = kDirectionSend;  // no send paths: the host leaves the buffer empty
  // The request is acked first and refused in the next packet. The text ends after its space
  // because the host named no file; the requested path isn't echoed back.
  EXPECT_EQ(r.Run({Expect(kOpening), Send(Frame(1, "TUB/etc/passwd")), Expect(Ack(1) + Frame(2, "FMCannot access file ")),
                   Send(Ack(2))}),
            "");
  EXPECT_TRUE(r.HasStatus("Cannot access file "));
  EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
}

// The remote's request decides the direction whatever the host reported: the engine serves what
// the host's answer names. A host that asked for marks learns the direction from a marker sent
// just before the file-information exchange; one that did not sees only the described messages.
TEST(BPlusSession, TheRemoteDecidesTheDirection) {
  struct Case {
    const char* name;
    uint16_t hostDirection;
    char request;
  } cases[] = {{"upload asked in a receive session", kDirectionReceive, 'U'},
               {"download asked in a send session", kDirectionSend, 'D'}};
  for (const Case& c : cases)
    for (bool marks : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (marks ? ", marks" : ", no marks"));
      Rig r;
      r.station.host.direction = c.hostDirection;
      r.station.session.options.bplus.marks = marks;
      const std::string path = r.dir.path + "/f.bin";
      std::vector<Step> steps = {Expect(kOpening)};
      if (c.request == 'U') {
        WriteFile(path, "up");  // where the receive host's answer points
        steps.insert(steps.end(), {Send(Frame(1, "TUBf.bin")), Expect(Ack(1) + Frame(2, "Nup")), Send(Ack(2)),
                                   Expect(Frame(3, "TC")), Send(Ack(3)), Silence(3000)});
      } else {
        r.station.host.sendPaths = {path};  // the send host's answer: the path to write
        steps.insert(steps.end(), {Send(Frame(1, "TDBf.bin")), Expect(Ack(1)), Send(Frame(2, "Ndown")), Expect(Ack(2)),
                                   Send(Frame(3, "TC")), Expect(Ack(3))});
      }
      EXPECT_EQ(r.Run(steps), "");
      // In the upload case the file has to come through unchanged: a receive host's answer names
      // it as a destination, yet the engine may only read it.
      EXPECT_EQ(ReadFile(path), c.request == 'U' ? "up" : "down");
      EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
      const std::vector<HostMessage>& ev = r.station.host.events;
      auto info = std::find_if(ev.begin(), ev.end(), [](const HostMessage& e) { return e.code == HC_FILE_INFO; });
      ASSERT_NE(info, ev.end());
      const std::string mark = c.request == 'U' ? kBPlusMarkUpload : kBPlusMarkDownload;
      if (marks) {
        ASSERT_NE(info, ev.begin());
        // The marker has to be the message directly before the first file-information one, not
        // just somewhere earlier.
        EXPECT_EQ((info - 1)->code, HC_STATUS);
        EXPECT_EQ((info - 1)->text, mark);
      }
      for (const std::string& t : r.station.host.StatusTexts())
        EXPECT_TRUE(marks || t.rfind("bplus", 0) != 0) << t << ": no marker for a host that did not ask";
    }
}

TEST(BPlusSession, SilentHostAfterDleBEndsAfterTenRetries) {
  Rig r;
  std::string got;
  std::thread p = SpawnParty(r.world, [&] {
    got = r.peer.Read(5, 5000);
    // Begins a packet and then says no more, so the engine is left waiting inside it rather than
    // between packets. The literal is split because B is a hex digit.
    r.peer.Send("\x10" "B");
    got += r.peer.ReadFor(400000);
  });
  std::thread e = r.station.StartEngine(bplus::RunBPlusSession);
  e.join();
  p.join();
  // The opening and ten NAKs make 15 bytes; comparing all of them shows that no eleventh NAK and
  // no failure packet went out.
  EXPECT_EQ(Hex(got), Hex(kOpening + std::string(10, '\x15')));
  EXPECT_GE(r.world.NowMs(), 300000u);
  EXPECT_TRUE(r.HasStatus("Remote is not responding"));
}

// The B Plus exchange by hand, then a download of a file that exists: resumed or refused.
TEST(BPlusSession, ResumeRequestCarriesSizeAndCrc) {
  const std::string partial(1000, 'p');
  const std::string rest = "the rest of it";
  // The CRC starts at 0xFFFF, as for packets in CRC mode, and runs over the whole partial file, so
  // a host can compare it with its own first 1000 bytes.
  uint16_t crc = 0xFFFF;
  for (char c : partial) crc = bplus::UpdateCrc(static_cast<uint8_t>(c), crc);
  const std::string resume = "Tr1000 " + std::to_string(crc);
  // Both parameter packets hold the same 18 bytes, so the script expects the host's own values
  // back.
  const std::string hostPlus = Bytes({'+', 2, 2, 4, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 2, 0, 1});
  const std::string ourPlus = Bytes({0x2B, 0x02, 0x02, 0x04, 0x01, 0x01, 0x00, 0x14, 0x00, 0xD4, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x02, 0x00, 0x01});
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused with T f" : "resumed");
    Rig r;
    WriteFile(r.dir.path + "/r.bin", partial);
    // The exchange itself is framed with the plain checksum; CRC framing starts with packet 3,
    // once our answer has been acked.
    std::vector<Step> steps = {Expect(kOpening), Send(Frame(1, hostPlus)), Expect(Frame(2, ourPlus, false, true)),
                               Send(Ack(2)), Send(Frame(3, "TDBr.bin", true)), Expect(Frame(4, resume, true)),
                               Send(Ack(4))};
    // The next packet number. A resumed transfer uses 5 for the data and 6 for TC; a refused one
    // spends 5 on T f, then 6 and 7 on data, so TC is 8. Packet numbers are one digit, hence the
    // modulo.
    int n = 5;
    if (refuse) {
      steps.push_back(Send(Frame(n, "Tf", true)));
      steps.push_back(Expect(Ack(n++)));
      // After T f the data starts at the beginning of the file. Ten p and the 14 bytes of rest
      // must give 24 bytes; had the old 1000 stayed, the file would have 1024.
      steps.push_back(Send(Frame(n, "N" + partial.substr(0, 10), true)));
      steps.push_back(Expect(Ack(n++)));
    }
    steps.push_back(Send(Frame(n, "N" + rest, true)));
    steps.push_back(Expect(Ack(n++)));
    steps.push_back(Send(Frame(n % 10, "TC", true)));
    steps.push_back(Expect(Ack(n % 10)));
    EXPECT_EQ(r.Run(steps), "");
    EXPECT_EQ(ReadFile(r.dir.path + "/r.bin"), refuse ? partial.substr(0, 10) + rest : partial + rest);
    EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), 1);
  }
}

TEST(BPlusSession, FileInformationReportsTheSize) {
  struct Case {
    // The length 12 is given because a NUL ends a C string, and the literal is split because the
    // digits 12 would otherwise join the \0 as an octal escape. Without the NUL no size is
    // reported.
    std::string info;
    int sizeReports;
  } cases[] = {{std::string("TIxabc\0" "12345", 12), 1}, {"TIxabc12345", 0}};
  for (const Case& c : cases) {
    Rig r;
    EXPECT_EQ(r.Run({Expect(kOpening), Send(Frame(1, "TDBi.bin")), Expect(Ack(1)), Send(Frame(2, c.info)), Expect(Ack(2)),
                     Send(Frame(3, "TC")), Expect(Ack(3))}),
              "");
    EXPECT_EQ(r.station.host.Count(HC_TOTAL_SIZE), c.sizeReports);
    if (c.sizeReports) {
      for (const HostMessage& e : r.station.host.events) {
        if (e.code == HC_TOTAL_SIZE) {
          EXPECT_EQ(e.value, 12345u);
        }
      }
    }
  }
}

TEST(BPlusSession, HostFailureTextDuringDownload) {
  Rig r;
  // Packet 2 would be next, yet a failure packet is taken under number 7 and acked with that
  // number. The leading F, A and x don't reach the status text.
  EXPECT_EQ(r.Run({Expect(kOpening), Send(Frame(1, "TDBf.bin")), Expect(Ack(1)), Send(Frame(7, "FAxAbort")),
                   Expect(Ack(7))}),
            "");
  EXPECT_TRUE(r.HasStatus("B protocol Failure: Abort"));
  EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
}

TEST(BPlusSession, CancelDuringDownloadAbortsWithFailurePacket) {
  Rig r;
  r.station.host.PostAt(5000, kWmQuit);  // the quit a host posts cancels as the Cancel button does
  std::string got;
  std::thread p = SpawnParty(r.world, [&] {
    RunScript(r.peer, {Expect(kOpening), Send(Frame(1, "TDBc.bin")), Expect(Ack(1)), Send(Frame(2, "Nabc")),
                       Expect(Ack(2))});
    got = r.peer.ReadFor(20000);
  });
  std::thread e = r.station.StartEngine(bplus::RunBPlusSession);
  e.join();
  p.join();
  EXPECT_TRUE(r.HasStatus("Transfer abort acknowledged"));
  // The cancel goes out under the number after the host's packet 2. A search rather than a
  // comparison, since got holds everything that arrives in 20 seconds.
  EXPECT_NE(got.find(Frame(3, "FATransfer cancelled")), std::string::npos) << Hex(got);
  EXPECT_EQ(ReadFile(r.dir.path + "/c.bin"), "abc") << "a failed file keeps what was written";
  EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 1);
}

}  // namespace
}  // namespace tarsel::sim
