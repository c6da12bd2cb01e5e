// The B+ engine in a whole session against the independent B+ host peer on the simulated line:
// plain B and B Plus, downloads and uploads, resumption, injected faults, a noisy line, and the
// efficiency at 9,600 baud.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "bplus/bplus_engines.h"
#include "harness/sim_station.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "shell/host_link.h"
#include "faulty_host_io.h"
#include "sim_host_io.h"

namespace tarsel::sim {
namespace {

namespace fs = std::filesystem;

// Built on the first call and kept until the program ends, so sessions can share it by reference
// and no session thread outlives it. The table starts from zeros before the B+ registration fills
// it.
const EngineTable& Table() {
  static const EngineTable t = [] {
    EngineTable e{};
    RegisterBPlusEngines(e);
    return e;
  }();
  return t;
}

// The peer's thread writes the host result, the elapsed time and the fired faults; the rest is
// copied from our host once both threads are joined, so no lock is needed.
struct Outcome {
  host::BPlusHostResult host;
  int fileDone = 0, fileFailed = 0;
  uint32_t elapsedMs = 0;
  std::vector<std::string> status;
  uint16_t completion = 0;
  int faultsFired = 0;
};

// One session: our server on end a, the peer host on end b. For a download the host sends
// `source`; for an upload our host offers `source` and the peer stores it at `stored`. `faults` are
// injected in the peer's byte I/O.
Outcome RunPair(const host::BPlusHostOptions& ho, char direction, const std::string& source,
                const std::string& receiveDir, const std::string& stored, LineModel aToB = {},
                LineModel bToA = {}, uint32_t baud = 115200,
                std::function<std::string(const std::string&)> choosePath = nullptr,
                const host::BPlusLineFaults& faults = {}) {
  SimWorld world;
  SimLine line(world, aToB, bToA);
  line.a().baudRate = baud;
  SimStation st(world, line.a());
  st.host.protocol = kBPlus;
  st.host.direction = direction == 'D' ? kDirectionReceive : kDirectionSend;
  st.host.receiveDir = receiveDir;
  st.host.choosePath = choosePath;
  if (direction == 'U') st.host.sendPaths = {source};
  Outcome out;
  host::BPlusHostRequest q;
  q.direction = direction;
  // Only the last part of the path goes into the request, so a download of dir/src.bin lands as
  // src.bin in receiveDir, where the tests look for it.
  q.remoteName = fs::path(source).filename().string();
  q.localPath = direction == 'D' ? source : stored;
  // The lambda holds references to locals of RunPair, so both threads have to be joined before it
  // returns.
  std::thread peer = SpawnParty(world, [&] {
    SimHostIo wire(world, line.b());
    host::FaultyBPlusHostIo io(wire, faults);
    out.host = host::RunBPlusHost(io, ho, q);
    out.faultsFired = io.Fired();
    // Read as soon as the peer returns, so whatever our server still does afterwards doesn't count
    // towards the efficiency.
    out.elapsedMs = world.NowMs();
  });
  std::thread s = st.StartSession(Table());
  s.join();
  peer.join();
  out.fileDone = st.host.Count(HC_FILE_DONE);
  out.fileFailed = st.host.Count(HC_FILE_FAILED);
  out.status = st.host.StatusTexts();
  out.completion = st.host.Completion();
  return out;
}

// Equal contents, or where they part (never a dump of binary data).
testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  // The loop stops at the first unequal byte or at the end of the shorter string. "abc" against
  // "abcd" gives 3 bytes instead of 4 with the first difference at 3, which reads as a truncation.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return testing::AssertionFailure() << got.size() << " bytes instead of " << want.size() << ", first difference at "
                                     << at;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& t : v) s += "[" + t + "] ";
  return s;
}

host::BPlusHostOptions PlainB() {
  host::BPlusHostOptions o;
  o.plus = false;
  return o;
}

host::BPlusHostOptions Plus(uint8_t window, bool crc) {
  host::BPlusHostOptions o;
  o.window = window;
  o.crc = crc;
  return o;
}

TEST(BPlusPeer, DownloadsAndUploadsInEveryMode) {
  struct Case {
    const char* name;
    host::BPlusHostOptions options;
    bool plus;
  } cases[] = {
      {"plain B", PlainB(), false},
      {"B Plus window 0 checksum", Plus(0, false), true},
      {"B Plus window 2 CRC", Plus(2, true), true},
      {"B Plus block 2 window 1", [] { auto o = Plus(1, true); o.blockSize = 2; return o; }(), true},
      {"B Plus asks 0x91 and NUL quoted", [] { auto o = Plus(2, true); o.askQuoted = {0x00, 0x91, 0x93}; return o; }(), true},
      {"B Plus short packet", [] { auto o = Plus(2, true); o.shortPlusPacket = true; return o; }(), true},
  };
  TempDir dir;
  // At 512 bytes a packet the transfer ends in a short one: nine full packets carry 4608 bytes and
  // the tenth the other 392. Random contents also bring in control bytes that need quoting.
  std::string data = RandomBytes(5000, 7);
  std::string source = dir.path + "/src.bin";
  WriteFile(source, data);
  for (const Case& c : cases) {
    for (char direction : {'D', 'U'}) {
      SCOPED_TRACE(std::string(c.name) + (direction == 'D' ? " download" : " upload"));
      // A fresh directory for each session, because a file left by an earlier download could turn
      // the next one into a resumption.
      TempDir recv;
      std::string stored = recv.path + "/up.bin";
      Outcome o = RunPair(c.options, direction, source, recv.path, stored);
      EXPECT_TRUE(o.host.ok) << o.host.error << " " << Joined(o.status);
      // Equal contents alone wouldn't show which protocol ran. This catches a session that fell
      // back to plain B, or one that spoke Plus with a host set to plain B.
      EXPECT_EQ(o.host.plusSpoken, c.plus);
      EXPECT_EQ(o.fileDone, 1);
      EXPECT_EQ(o.fileFailed, 0);
      EXPECT_EQ(o.completion, HC_SESSION_OK);
      EXPECT_TRUE(SameBytes(ReadFile(direction == 'D' ? recv.path + "/src.bin" : stored), data));
    }
  }
}

TEST(BPlusPeer, ResumesOrStartsOver) {
  TempDir dir;
  std::string data = RandomBytes(3000, 9);
  std::string source = dir.path + "/r.bin";
  WriteFile(source, data);
  struct Case {
    const char* name;
    // What already lies at the destination. The third one is 2007 bytes, shorter than the
    // 3000-byte source, so its length looks plausible and only its contents give it away.
    std::string partial;
    bool refuse;
    uint64_t resumedFrom;
  } cases[] = {
      {"matching partial file is resumed", data.substr(0, 1000), false, 1000},
      {"refused resume starts over in an emptied file", data.substr(0, 1000), true, 0},
      {"a partial file that differs is refused by the host", "X" + data.substr(1, 1999) + "garbage", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir recv;
    WriteFile(recv.path + "/r.bin", c.partial);
    host::BPlusHostOptions o = Plus(2, true);
    o.refuseResume = c.refuse;
    Outcome out = RunPair(o, 'D', source, recv.path, "", {}, {}, 115200,
                          [&](const std::string& name) { return recv.path + "/" + name; });
    EXPECT_TRUE(out.host.ok) << out.host.error << Joined(out.status);
    EXPECT_TRUE(out.host.resumeRequested);
    EXPECT_EQ(out.host.resumedFrom, c.resumedFrom);
    // The host sends only what is missing: 3000 - 1000 = 2000 bytes when it resumes, all 3000 when
    // it starts over.
    EXPECT_EQ(out.host.fileBytes, data.size() - c.resumedFrom);
    EXPECT_TRUE(SameBytes(ReadFile(recv.path + "/r.bin"), data));
    EXPECT_EQ(out.fileDone, 1);
  }
  // Without download recovery an existing file is emptied, never resumed.
  TempDir recv;
  // Longer than the 3000-byte source: were the file overwritten without being emptied, 2000 bytes
  // of z would stay at its end and the comparison would fail.
  WriteFile(recv.path + "/r.bin", std::string(5000, 'z'));
  host::BPlusHostOptions o = Plus(2, true);
  o.downloadRecovery = false;
  Outcome out = RunPair(o, 'D', source, recv.path, "", {}, {}, 115200,
                        [&](const std::string& name) { return recv.path + "/" + name; });
  EXPECT_TRUE(out.host.ok);
  EXPECT_FALSE(out.host.resumeRequested);
  EXPECT_TRUE(SameBytes(ReadFile(recv.path + "/r.bin"), data));
}

TEST(BPlusPeer, RecoversFromInjectedFaults) {
  struct Case {
    const char* name;
    char direction;
    host::BPlusHostOptions options;
    host::BPlusLineFaults faults;
    int fired;  // the faults the case injects
  };
  // Packet indices count from zero, so 9 is the tenth and last data packet, and no later data
  // packet can reveal the gap. An entry that lists two packets counts as two fired faults.
  const Case cases[] = {
      {"bad check byte, window 2", 'D', Plus(2, true), host::Faults([](auto& f) { f.corruptData = {1, 4}; }), 2},
      {"bad check byte, plain B", 'D', PlainB(), host::Faults([](auto& f) { f.corruptData = {0, 3}; }), 2},
      {"dropped packet, window 2", 'D', Plus(2, true), host::Faults([](auto& f) { f.dropData = {2}; }), 1},
      {"dropped last packet", 'D', Plus(2, true), host::Faults([](auto& f) { f.dropData = {9}; }), 1},
      {"stale repeat", 'D', Plus(2, true), host::Faults([](auto& f) { f.repeatData = {0, 5}; }), 2},
      {"silence of 20 s", 'D', Plus(0, true), host::Faults([](auto& f) {
         f.silenceAfterData = 3;
         f.silenceMs = 20000;
       }),
       1},
      {"upload: NAK of a good packet", 'U', Plus(2, true), host::Faults([](auto& f) { f.nakData = {2}; }), 1},
      {"upload: lost ack, window 0", 'U', Plus(0, true), host::Faults([](auto& f) { f.dropAck = {1}; }), 1},
      {"upload: lost ack, plain B", 'U', PlainB(), host::Faults([](auto& f) { f.dropAck = {4}; }), 1},
  };
  TempDir dir;
  std::string data = RandomBytes(5000, 3);  // 10 data packets at 512 bytes
  std::string source = dir.path + "/f.bin";
  WriteFile(source, data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir recv;
    std::string stored = recv.path + "/up.bin";
    Outcome o = RunPair(c.options, c.direction, source, recv.path, stored, {}, {}, 115200, nullptr, c.faults);
    // Requires the faults to have happened. A packet index that was not reached would leave an
    // undisturbed transfer, which would pass the checks below without testing any recovery.
    EXPECT_EQ(o.faultsFired, c.fired);
    EXPECT_TRUE(o.host.ok) << o.host.error << " " << Joined(o.status);
    EXPECT_TRUE(SameBytes(ReadFile(c.direction == 'D' ? recv.path + "/f.bin" : stored), data));
    EXPECT_EQ(o.fileDone, 1);
  }
}

TEST(BPlusPeer, HostFailurePacketFailsTheDownloadAndKeepsWhatArrived) {
  TempDir dir, recv;
  std::string data = RandomBytes(5000, 4);
  WriteFile(dir.path + "/g.bin", data);
  host::BPlusHostOptions o = Plus(0, true);
  // With window 0 the host waits for an ack after each packet, so three packets have arrived
  // before the failure packet. Their 3 * 512 = 1536 bytes must remain on disk.
  o.failAfterData = 3;
  Outcome out = RunPair(o, 'D', dir.path + "/g.bin", recv.path, "");
  EXPECT_FALSE(out.host.ok);
  EXPECT_EQ(out.fileDone, 0);
  EXPECT_EQ(out.fileFailed, 1);
  ASSERT_FALSE(out.status.empty());
  EXPECT_EQ(out.status.back(), "B protocol Failure: Host abort");
  EXPECT_TRUE(SameBytes(ReadFile(recv.path + "/g.bin"), data.substr(0, 3 * 512)));
}

// Random corruption and loss in both directions: whatever happens, a file reported done is intact.
// CRC mode only: the 8-bit checksum lets about one corrupted packet in 256 through, on any
// implementation.
TEST(BPlusPeer, NoisyLineNeverReportsACorruptedFileDone) {
  TempDir dir;
  std::string data = RandomBytes(20000, 11);
  std::string source = dir.path + "/n.bin";
  WriteFile(source, data);
  int done = 0, runs = 0;
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    for (char direction : {'D', 'U'}) {
      {
        const bool crc = true;
        SCOPED_TRACE(testing::Message() << "seed " << seed << " " << direction);
        LineModel noisy;
        noisy.bytesPerSecond = 11520;
        noisy.latencyMs = 5;
        noisy.corruptProbability = 0.0005;
        noisy.lossProbability = 0.0002;
        noisy.seed = seed;
        LineModel back = noisy;
        // Seeds 1 to 10 one way and 101 to 110 the other, so the two directions don't share an
        // error pattern, while a failing run can be repeated from its seed.
        back.seed = seed + 100;
        TempDir recv;
        std::string stored = recv.path + "/up.bin";
        Outcome o = RunPair(Plus(2, crc), direction, source, recv.path, stored, noisy, back);
        ++runs;
        std::string got = ReadFile(direction == 'D' ? recv.path + "/n.bin" : stored);
        if (o.fileDone) {
          ++done;
          if (direction == 'D') {
            EXPECT_TRUE(SameBytes(got, data)) << "a corrupted file was reported done";
          }
        }
        // In an upload the peer writes the file, so its verdict decides whether the contents have
        // to match; our own done count only feeds the tally.
        if (direction == 'U' && o.host.ok) {
          EXPECT_TRUE(SameBytes(got, data)) << "the host stored a corrupted upload";
        }
        // A session that gives up still has to report its file: exactly one of done and failed.
        EXPECT_EQ(o.fileDone + o.fileFailed, 1);
      }
    }
  }
  // Twenty runs make the bound 15. Without it, a server that failed every transfer would satisfy
  // the checks above.
  EXPECT_GE(done, runs * 3 / 4) << "the line is noisy, not hopeless";
}

TEST(BPlusPeer, EfficiencyAt9600Baud) {
  TempDir dir;
  std::string data = RandomBytes(64 * 1024, 5);
  std::string source = dir.path + "/e.bin";
  WriteFile(source, data);
  double eff[2] = {};  // downloads over 20 ms latency, window 0 and 2
  for (uint32_t latency : {0u, 20u}) {
    for (uint8_t window : {0, 2}) {
      for (char direction : {'D', 'U'}) {
        LineModel m;
        // 9600 baud at ten bits a byte, the same 960 the efficiency divides by.
        m.bytesPerSecond = 960;
        m.latencyMs = latency;
        TempDir recv;
        std::string stored = recv.path + "/up.bin";
        Outcome o = RunPair(Plus(window, true), direction, source, recv.path, stored, m, m, 9600);
        ASSERT_TRUE(o.host.ok) << o.host.error;
        // Share of the line's capacity spent on file data: 65536 bytes take at least 68.3 s at 960
        // bytes a second, so a transfer of 80 s comes to 0.853. Framing, quoting and waiting for
        // acks account for the rest.
        double e = data.size() / (o.elapsedMs / 1000.0 * 960.0);
        std::printf("B+ window %d %s 64 KiB at 9600 baud, %u ms latency: %.1f s, efficiency %.3f\n", window,
                    direction == 'D' ? "download" : "upload", latency, o.elapsedMs / 1000.0, e);
        RecordProperty("efficiency_w" + std::to_string(window) + direction + std::to_string(latency) + "ms",
                       std::to_string(e));
        if (direction == 'D' && latency == 20) eff[window ? 1 : 0] = e;
      }
    }
  }
  // With window 0 each of the 128 packets waits out a round trip of 40 ms, about 5 s in all, which
  // window 2 can fill with data. The bound of 0.85 below allows about 80.3 s.
  EXPECT_GT(eff[1], eff[0]) << "send-ahead must pay off on a line with latency";
  EXPECT_GT(eff[1], 0.85);
}

}  // namespace
}  // namespace tarsel::sim
