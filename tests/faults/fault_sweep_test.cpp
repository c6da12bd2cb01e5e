// Every protocol, engine against engine on the simulated line (B+: our server against the host
// peer), under single faults at sampled byte offsets of either direction, on seeded noisy lines,
// and with a cancel or a lost host in the middle of a transfer. The rules every run keeps:
// a file reported done is byte-identical to the source (XModem: with its SUB padding); a file
// reported failed keeps a prefix of it; both sessions post a completion code, success only when
// every file arrived; every port is restored once; no run hangs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "tests/faults/fault_run.h"

namespace tarsel::sim::faults {
namespace {

// Offsets per direction and fault: every offset of a direction up to this many bytes, else a
// seeded sample of this many (the first and the last byte always among them). TARSEL_FAULT_OFFSETS
// raises it for a long run (a large value sweeps every offset).
size_t OffsetBudget() {
  const char* e = std::getenv("TARSEL_FAULT_OFFSETS");
  return e && std::atoi(e) > 0 ? static_cast<size_t>(std::atoi(e)) : 24;
}

std::vector<uint64_t> Offsets(uint64_t count, size_t budget, uint32_t seed) {
  std::set<uint64_t> at;
  if (count == 0) return {};
  if (count <= budget) {
    for (uint64_t i = 0; i < count; ++i) at.insert(i);
  } else {
    at.insert(0);
    at.insert(count - 1);
    std::mt19937 rng(seed);
    while (at.size() < budget) at.insert(rng() % count);
  }
  return {at.begin(), at.end()};
}

std::vector<std::string> FilesFor(int v) {
  // Batches carry two files (the second starts after a file boundary the faults can hit); a
  // single-file protocol one file that does not fill its last block.
  if (v == kVYModem || v == kVYModemG || v == kVZModem || IsKermit(v)) return {Payload(900, 7), Payload(200, 8)};
  return {Payload(1100, 9)};
}

// Checks the rules of every run; returns the failures as text ("" when it kept them all).
std::string Rules(const RunSetup& s, const RunResult& r, bool cancelled) {
  std::string bad = r.problems;
  // A checksum can pass a damaged block: such a run is reported by the caller, not failed here.
  bool checksumMiss = ChecksumOnly(s) && r.files.corruptedDone > 0;
  if (checksumMiss) {
    bad.clear();
    if (r.files.failedNotPrefix > 0) bad += "failed file is not a prefix; ";
  }
  if (r.senderCompletion != 5 && r.senderCompletion != 13) bad += "sender posted no completion; ";
  if (r.receiverCompletion != 5 && r.receiverCompletion != 13) bad += "receiver posted no completion; ";
  bool bplus = s.variant >= kVBPlusDownload;
  // A receiver can only post success for the files it was offered: a ZModem sender that fails a
  // file goes on with the next (it tells its own host), and the receiver never hears of it.
  bool senderGaveUpOnAFile = s.variant == kVZModem && r.senderFilesFailed > 0;
  if (!bplus && !checksumMiss && !senderGaveUpOnAFile && r.receiverCompletion == 5 && !r.allIntact)
    bad += "receiver posted success without every file; ";
  if (bplus && !cancelled && r.receiverCompletion != 5) bad += "B+ session without a cancel did not post success; ";
  if (r.senderRestores != 1 || r.receiverRestores != 1) bad += "port not restored exactly once; ";
  return bad;
}

class Faults : public testing::TestWithParam<int> {};

std::string Describe(const RunSetup& s, const char* dir, uint64_t at, Fault f) {
  char b[160];
  std::snprintf(b, sizeof b, "%s: %s of byte %llu of the %s direction", VariantName(s.variant), FaultName(f),
                static_cast<unsigned long long>(at), dir);
  return b;
}

// A clean transfer first (the baseline the sweep samples), then single faults.
TEST_P(Faults, SingleFaultAtSampledOffsetsOfBothDirections) {
  RunSetup base;
  base.variant = GetParam();
  base.files = FilesFor(base.variant);
  RunResult clean = RunTransfer(base);
  ASSERT_EQ(Rules(base, clean, false), "");
  ASSERT_TRUE(clean.allIntact);
  ASSERT_EQ(clean.senderCompletion, 5);
  ASSERT_EQ(clean.receiverCompletion, 5);
  ASSERT_EQ(clean.abortSequences, 0);

  int runs = 0, recovered = 0, failed = 0, checksumMisses = 0;
  uint32_t longestMs = 0;
  for (int dir = 0; dir < 2; ++dir) {
    uint64_t count = dir == 0 ? clean.dataBytes : clean.replyBytes;
    for (Fault f : {Fault::kCorrupt, Fault::kDrop, Fault::kDuplicate, Fault::kCut}) {
      for (uint64_t at : Offsets(count, OffsetBudget(), static_cast<uint32_t>(1000 * base.variant + 10 * dir + static_cast<int>(f)))) {
        RunSetup s = base;
        (dir == 0 ? s.dataLine : s.replyLine).fault = FaultAt(at, f);
        RunResult r = RunTransfer(s);
        ++runs;
        std::string bad = Rules(s, r, false);
        EXPECT_EQ(bad, "") << Describe(s, dir == 0 ? "data" : "reply", at, f);
        if (r.files.corruptedDone > 0) {
          ++checksumMisses;
          std::printf("  %s: damaged file passed the checksum\n", Describe(s, dir == 0 ? "data" : "reply", at, f).c_str());
        }
        if (r.allIntact) ++recovered;
        else ++failed;
        longestMs = std::max(longestMs, r.endMs);
      }
    }
  }
  std::printf("%-12s %d single-fault runs (data %llu bytes, reply %llu bytes): %d delivered intact, %d failed cleanly, "
              "%d damaged but done; longest run %.1f s virtual\n",
              VariantName(base.variant), runs, static_cast<unsigned long long>(clean.dataBytes),
              static_cast<unsigned long long>(clean.replyBytes), recovered, failed, checksumMisses, longestMs / 1000.0);
}

// Seeded random corruption of both directions at 1 byte in 20,000 and 1 in 5,000, on an unpaced
// line and on one at 115,200 baud with 20 ms of latency each way (replies then cross the stream).
TEST_P(Faults, NoisyLines) {
  const int v = GetParam();
  for (bool paced : {false, true})
  for (bool crc : {true, false}) {
    if (!crc && v < kVBPlusDownload) continue;  // B+ runs with CRC and with the plain checksum
    for (double p : {1.0 / 20000, 1.0 / 5000}) {
      int completed = 0, failed = 0, corruptedDone = 0;
      for (uint32_t seed = 1; seed <= 20; ++seed) {
        RunSetup s;
        s.variant = v;
        s.bplusCrc = crc;
        s.files = {Payload(6000, seed)};
        if (v == kVYModem || v == kVZModem || IsKermit(v)) s.files.push_back(Payload(2500, seed + 50));
        s.dataLine.corruptProbability = s.replyLine.corruptProbability = p;
        s.dataLine.seed = seed;
        s.replyLine.seed = seed + 1000;
        if (paced) {
          s.dataLine.bytesPerSecond = s.replyLine.bytesPerSecond = 11520;
          s.dataLine.latencyMs = s.replyLine.latencyMs = 20;
        }
        RunResult r = RunTransfer(s);
        std::string bad = Rules(s, r, false);
        EXPECT_EQ(bad, "") << VariantName(v) << (crc ? "" : " checksum") << (paced ? " paced" : "") << " 1/"
                           << static_cast<int>(1 / p) << " seed " << seed;
        if (r.files.corruptedDone > 0) {
          ++corruptedDone;
          std::printf("  %s%s%s 1/%d seed %u: damaged file reported done\n", VariantName(v), crc ? "" : " (checksum)",
                      paced ? " paced" : "", static_cast<int>(1 / p), seed);
        } else if (r.allIntact) {
          ++completed;
        } else {
          ++failed;
        }
      }
      std::printf("%-12s%s %s noisy 1/%-5d: %2d completed, %2d failed, %d corrupted but done\n", VariantName(v),
                  crc ? "           " : " (checksum)", paced ? "115200+20ms" : "unpaced    ", static_cast<int>(1 / p),
                  completed, failed, corruptedDone);
      RunSetup probe;
      probe.variant = v;
      probe.bplusCrc = crc;
      if (!ChecksumOnly(probe)) {
        EXPECT_EQ(corruptedDone, 0);
      }
    }
  }
}

// A cancel (the window's button, a quit post) or a host link that breaks, in the middle of a
// transfer, at either party, at seeded moments: the session hit ends soon, with HC_SESSION_FAILED,
// one abort sequence on the line and its port restored; a partly received file stays on disk as
// a prefix of the source and is never reported done.
TEST_P(Faults, CancelsAndLostHosts) {
  const int v = GetParam();
  RunSetup base;
  base.variant = v;
  base.files = {Payload(20000, 3)};
  base.dataLine.bytesPerSecond = base.replyLine.bytesPerSecond = 11520;  // 115,200 baud: a transfer takes a while
  RunResult clean = RunTransfer(base);
  ASSERT_TRUE(clean.allIntact);
  // Moments while both sessions still run (the receiver lingers after its last answer).
  const uint32_t span = std::min(clean.senderEndMs, clean.receiverEndMs);
  std::mt19937 rng(77 + static_cast<uint32_t>(v));
  std::vector<uint32_t> moments = {span / 2};
  while (moments.size() < 5) moments.push_back(span / 10 + rng() % (span * 8 / 10));
  std::vector<RunSetup::Target> targets = {RunSetup::kSender, RunSetup::kReceiver};
  if (v >= kVBPlusDownload) targets = {RunSetup::kSender};  // our server, whichever way the file goes
  int runs = 0, stopped = 0;
  for (uint32_t at : moments) {
    for (RunSetup::Target t : targets) {
      for (RunSetup::How how : {RunSetup::kCancelButton, RunSetup::kQuitPost, RunSetup::kHostBreaks}) {
        static const char* hows[] = {"cancel button", "quit post", "host link breaks"};
        SCOPED_TRACE(testing::Message() << VariantName(v) << ": " << hows[how] << " at " << at << " ms of "
                                        << span << ", " << (t == RunSetup::kSender ? "sender" : "receiver"));
        RunSetup s = base;
        s.target = t;
        s.how = how;
        s.atMs = at;
        RunResult r = RunTransfer(s);
        ++runs;
        EXPECT_EQ(Rules(s, r, true), "");
        bool hitSender = t == RunSetup::kSender;
        uint16_t completion = hitSender ? r.senderCompletion : r.receiverCompletion;
        uint32_t endMs = hitSender ? r.senderEndMs : r.receiverEndMs;
        EXPECT_EQ(completion, 13);
        EXPECT_EQ(r.abortSequences, 1);
        if (!r.allIntact) ++stopped;  // else the file was whole before the moment (a sender's linger)
        EXPECT_GE(endMs, at);
        EXPECT_LE(endMs, at + 5000) << "the session went on " << endMs - at << " ms after it was told to stop";
        // The other side gives up by its own timeouts and retry limits.
        EXPECT_LE(r.endMs, at + 600000);
      }
    }
  }
  std::printf("%-12s %d cancel and lost-host runs, %d of them stopped a transfer\n", VariantName(v), runs, stopped);
  EXPECT_GT(stopped, 0);
}

// Faults the sweeps found, each as its smallest case.

// YModem-G streams: a header damaged on the line is retried with "G" while the sender goes on with
// the file's blocks, and the EOT after them looked like a repeat of the last EOT, so the file was
// dropped without a word and both sessions reported success.
TEST(FaultRegressions, YModemGDamagedHeaderDoesNotLoseTheFileSilently) {
  for (Fault f : {Fault::kDrop, Fault::kCorrupt}) {
    RunSetup s;
    s.variant = kVYModemG;
    s.files = {Payload(900, 7), Payload(200, 8)};
    s.dataLine.fault = FaultAt(117, f);  // inside the first header block
    RunResult r = RunTransfer(s);
    EXPECT_EQ(Rules(s, r, false), "") << FaultName(f);
    EXPECT_EQ(r.receiverCompletion, 13) << FaultName(f);
  }
}

// YModem-G: a sender cancelled in the middle of a file stopped its block loop and then sent EOT,
// which the receiver took as the end of the file: a cut file reported done.
TEST(FaultRegressions, YModemGCancelledSenderNeverEndsTheFileWithEot) {
  RunSetup s;
  s.variant = kVYModemG;
  s.files = {Payload(20000, 3)};
  s.dataLine.bytesPerSecond = s.replyLine.bytesPerSecond = 11520;
  s.target = RunSetup::kSender;
  s.how = RunSetup::kCancelButton;
  s.atMs = 3000;
  RunResult r = RunTransfer(s);
  EXPECT_EQ(r.files.done, 0);
  EXPECT_EQ(r.files.failed, 1);
  EXPECT_EQ(Rules(s, r, true), "");
  EXPECT_EQ(r.senderCompletion, 13);
  EXPECT_EQ(r.receiverCompletion, 13);
}

// XModem/YModem: when the first byte of block 4 is lost, its block number (4) reads as EOT. The
// receiver ended the file there and reported it done, three blocks long, whatever the check.
TEST(FaultRegressions, LostStartOfBlockFourIsNotTakenForEot) {
  for (int v : {kVXModem, kVXModemCrc, kVYModem}) {
    RunSetup s;
    s.variant = v;
    s.files = {Payload(v == kVYModem ? 5000 : 1100, 11)};
    RunResult clean = RunTransfer(s);
    ASSERT_TRUE(clean.allIntact) << VariantName(v);
    const std::string block4 = {'\x04', '\xFB'};
    size_t at = clean.dataStream.find(block4);
    ASSERT_NE(at, std::string::npos) << VariantName(v);
    ASSERT_TRUE(clean.dataStream[at - 1] == '\x01' || clean.dataStream[at - 1] == '\x02');
    s.dataLine.fault = FaultAt(at - 1, Fault::kDrop);
    RunResult r = RunTransfer(s);
    EXPECT_EQ(Rules(s, r, false), "") << VariantName(v);
    EXPECT_EQ(r.files.corruptedDone, 0) << VariantName(v);
  }
}

// ZModem: a ZRINIT lost on the line (its ZDLE damaged, so the hunt never sees a header) while the
// sender awaits the receiver before its next file: the sender gave up after one timeout and the
// batch failed, though the receiver repeats its ZRINIT after its own timeout of the same length.
TEST(FaultRegressions, ZModemLostReceiverInitIsNotFatal) {
  RunSetup s;
  s.variant = kVZModem;
  s.files = {Payload(900, 7), Payload(200, 8)};
  RunResult clean = RunTransfer(s);
  ASSERT_TRUE(clean.allIntact);
  const std::string zrinit = "\x18" "B01";  // ZDLE, hex header, type 01
  int headers = 0;
  for (size_t at = clean.replyStream.find(zrinit); at != std::string::npos; at = clean.replyStream.find(zrinit, at + 1)) {
    ++headers;
    RunSetup f = s;
    f.replyLine.fault = FaultAt(at, Fault::kCorrupt);
    RunResult r = RunTransfer(f);
    EXPECT_EQ(Rules(f, r, false), "") << "ZRINIT at reply byte " << at;
    EXPECT_TRUE(r.allIntact) << "ZRINIT at reply byte " << at;
    EXPECT_EQ(r.senderCompletion, 5) << "ZRINIT at reply byte " << at;
  }
  EXPECT_GE(headers, 3);
}

INSTANTIATE_TEST_SUITE_P(AllProtocols, Faults, testing::Range(0, static_cast<int>(kVariantCount)),
                         [](const testing::TestParamInfo<int>& i) {
                           std::string n = VariantName(i.param);
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace tarsel::sim::faults
