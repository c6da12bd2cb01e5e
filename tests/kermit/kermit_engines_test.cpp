// Our Kermit sender against our Kermit receiver on the simulated line: batches, efficiency at
// 9,600 baud, noise and lost packets, and a 7-bit line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "kermit/kermit_receive.h"
#include "kermit/kermit_send.h"
#include "kermit_test_support.h"
#include "shell/host_link.h"
#include "shell/progress_window.h"

namespace tarsel::sim {
namespace {

struct Pair {
  explicit Pair(LineModel aToB = {}, LineModel bToA = {}) : line(world, aToB, bToA) {}
  SimWorld world;
  SimLine line;
  SimStation sender{world, line.a()};
  SimStation receiver{world, line.b()};
  uint16_t sent = 0xFFFF, received = 0xFFFF;
  uint32_t elapsedMs = 0;

  // The host's words after the handle for each side (both: the extensions on).
  void Options(std::vector<std::string> senderWords, std::vector<std::string> receiverWords) {
    sender.session.options = ParseServerArguments(std::move(senderWords));
    receiver.session.options = ParseServerArguments(std::move(receiverWords));
  }
  void Run(const std::vector<std::string>& paths, const std::string& dir) {
    sender.host.direction = kDirectionSend;
    sender.host.sendPaths = paths;
    receiver.host.direction = kDirectionReceive;
    receiver.host.receiveDir = dir;
    auto party = [this](SimStation& st, EngineEntry entry, uint16_t& result) {
      return SpawnParty(world, [this, &st, entry, &result] {
        Session& s = st.session;
        s.sessionProtocol = kKermit;
        s.sessionDirection = st.host.direction;
        CreateProgressWindow(s, 1, 0);
        CommOpenPort(s);
        result = entry(s);
        CommWaitDrained(s);
        if (entry == KermitSend) elapsedMs = world.NowMs();
      });
    };
    std::thread r, s;
    {
      SimWorld::Party hold(world);
      r = party(receiver, KermitReceive, received);
      s = party(sender, KermitSend, sent);
    }
    s.join();
    r.join();
  }
  bool HasStatus(const SimStation& st, const std::string& prefix) const {
    for (const std::string& t : st.host.StatusTexts())
      if (t.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

struct Files {
  TempDir src, dst;
  std::vector<std::string> names, paths;
  void Add(const std::string& name, const std::string& data) {
    WriteFile(src / name, data);
    names.push_back(name);
    paths.push_back(src / name);
  }
  void ExpectAllIdentical() const {
    for (const std::string& n : names) EXPECT_TRUE(ReadFile(src / n) == ReadFile(dst / n)) << n << " differs";
  }
};

// What one direction of the line carried, packet by packet (split at each SOH).
struct WireLog {
  std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
  LineModel Model() const {
    LineModel m;
    m.fault = [b = bytes](uint64_t, uint8_t& c) {
      b->push_back(static_cast<char>(c));
      return FaultAction::kPass;
    };
    return m;
  }
  std::vector<std::string> Packets() const {
    std::vector<std::string> out;
    for (char c : *bytes) {
      if (c == '\x01') out.emplace_back();
      if (!out.empty()) out.back() += c;
    }
    return out;
  }
};

TEST(KermitEngines, BatchOfFilesArrivesIntact) {
  WireLog toReceiver, toSender;
  Pair p(toReceiver.Model(), toSender.Model());
  Files f;
  f.Add("empty.bin", "");
  f.Add("all256.bin", AllByteValues(65536, 3));
  f.Add("text.txt", "line one\r\nline two\n#hash# ~tilde~ \x7F\x1B\r\n");
  f.Add("one", "#");
  f.Add("high", "\xA3\x81\x8D\xFF");
  p.Run(f.paths, f.dst.path);
  EXPECT_EQ(p.sent, 0);
  EXPECT_EQ(p.received, 0);
  EXPECT_EQ(f.dst.Count(), f.names.size());
  f.ExpectAllIdentical();
  EXPECT_EQ(p.receiver.host.announced, f.names);
  // Both ask for type 3: the Send-Init and its answer go with type 1, everything after with type 3.
  std::vector<std::string> sent = toReceiver.Packets(), acks = toSender.Packets();
  ASSERT_GE(sent.size(), 3u);
  ASSERT_GE(acks.size(), 3u);
  EXPECT_EQ(Hex(sent[0]), Hex(Pkt('S', 0, kOurSendInit)));
  EXPECT_EQ(Hex(acks[0]), Hex(Pkt('Y', 0, kOurParams)));
  EXPECT_EQ(Hex(sent[1]), Hex(Pkt3('F', 1, "empty.bin")));
  EXPECT_EQ(Hex(acks[1]), Hex(Pkt3('Y', 1, "")));
  EXPECT_EQ(Hex(sent.back()), Hex(Pkt3('B', static_cast<int>(sent.size() - 1) % 64, "")));
  EXPECT_EQ(Hex(acks.back()), Hex(Pkt3('Y', static_cast<int>(acks.size() - 1) % 64, "")));
}

TEST(KermitEngines, EfficiencyOf64KiBAt9600Baud) {
  LineModel rate;
  rate.bytesPerSecond = 960;
  Pair p(rate, rate);
  Files f;
  f.Add("eff.bin", AllByteValues(65536, 5));
  p.Run(f.paths, f.dst.path);
  ASSERT_EQ(p.sent, 0);
  ASSERT_EQ(p.received, 0);
  f.ExpectAllIdentical();
  double efficiency = 65536.0 / (p.elapsedMs / 1000.0 * 960.0);
  std::printf("kermit ours<->ours, 64 KiB at 960 B/s: %.1f s, efficiency %.3f\n", p.elapsedMs / 1000.0, efficiency);
  RecordProperty("efficiency", std::to_string(efficiency));
  // Stop-and-wait with 85-character fields and the three-character check, 26 % of all byte values
  // prefixed: about 0.67 (0.69 with type 1 and 87-character fields).
  EXPECT_GT(efficiency, 0.6);
}

// Line noise as single-bit errors (one byte in 1,500): either check catches every packet with one
// such error, so every file either arrives intact or the transfer fails.
TEST(KermitEngines, NoisyLineGivesIntactFilesOrFailure) {
  int succeeded = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    int flips = 0;
    auto noise = [&flips](uint32_t sd) {
      auto rng = std::make_shared<std::mt19937>(sd);
      return [rng, &flips](uint64_t, uint8_t& b) {
        if ((*rng)() % 1500 == 0) {
          b ^= static_cast<uint8_t>(1u << ((*rng)() % 8));
          ++flips;
        }
        return FaultAction::kPass;
      };
    };
    LineModel aToB, bToA;
    aToB.bytesPerSecond = bToA.bytesPerSecond = 960;
    aToB.fault = noise(seed);
    bToA.fault = noise(seed + 100);
    Pair p(aToB, bToA);
    Files f;
    f.Add("n1.bin", AllByteValues(6000, seed));
    f.Add("n2.txt", std::string(3000, 'k') + "\r\n");
    p.Run(f.paths, f.dst.path);
    std::printf("noise seed %u: %d bit errors, sender %u receiver %u\n", seed, flips, p.sent, p.received);
    EXPECT_GT(flips, 0);
    if (p.sent == 0 && p.received == 0) {
      ++succeeded;
      f.ExpectAllIdentical();
    }
  }
  EXPECT_GT(succeeded, 0) << "the retries should carry most runs through";
}

// Random damage of whole bytes (one in about 3,300, each byte XORed with a random non-zero value)
// in both directions over 200 seeds: every run either delivers the file intact or fails. A run
// that reports success with a damaged or missing file is the fault this test exists for. With the
// 6-bit check 10 of these 200 runs did so (a damaged byte passes it about once in 85); the CRC
// catches every packet with one damaged byte (any burst of up to 16 bits) and misses about 1 in
// 65,536 of those with more.
TEST(KermitEngines, RandomByteCorruptionNeverEndsInSuccessWithADamagedFile) {
  const uint32_t kSeeds = 200;
  int completed = 0, failed = 0, corruptedButDone = 0;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    auto noisy = [](uint32_t sd) {
      LineModel m;
      m.corruptProbability = 3e-4;
      m.seed = sd;
      return m;
    };
    Pair p(noisy(seed), noisy(seed + 1000));
    Files f;
    f.Add("c.bin", AllByteValues(6000, seed));
    p.Run(f.paths, f.dst.path);
    bool intact = std::filesystem::exists(f.dst / "c.bin") && ReadFile(f.dst / "c.bin") == ReadFile(f.src / "c.bin");
    bool success = p.sent == 0 || p.received == 0;
    if (success && !intact) {
      ++corruptedButDone;
      ADD_FAILURE() << "seed " << seed << ": success (sender " << p.sent << ", receiver " << p.received
                    << ") with a damaged file";
    } else if (p.sent == 0 && p.received == 0) {
      ++completed;
    } else {
      ++failed;  // also a receiver that finished while the sender lost the last acknowledgement
    }
  }
  std::printf("random byte corruption, %u runs: %d completed, %d failed, %d corrupted but done\n", kSeeds, completed,
              failed, corruptedButDone);
  EXPECT_EQ(corruptedButDone, 0);
  EXPECT_GE(completed, static_cast<int>(kSeeds * 3 / 4)) << "the retries should carry most runs through";
}

// A packet lost whole (its mark dropped) in either direction is recovered by the 10 s packet wait.
TEST(KermitEngines, LostPacketsAreRecoveredByThePacketWait) {
  for (bool ackLost : {false, true}) {
    SCOPED_TRACE(ackLost ? "an acknowledgement lost" : "a data packet lost");
    int marks = 0;
    auto dropThirdMark = [&marks](uint64_t, uint8_t& b) {
      if (b == 0x01 && ++marks == 4) return FaultAction::kDrop;
      return FaultAction::kPass;
    };
    LineModel lossy;
    lossy.fault = dropThirdMark;
    Pair p(ackLost ? LineModel{} : lossy, ackLost ? lossy : LineModel{});
    Files f;
    f.Add("lost.bin", AllByteValues(1000, 9));
    p.Run(f.paths, f.dst.path);
    EXPECT_EQ(p.sent, 0);
    EXPECT_EQ(p.received, 0);
    f.ExpectAllIdentical();
    EXPECT_GE(p.elapsedMs, 10000u);
  }
}

// At 75 baud (7.5 bytes/s) a full packet takes 12.8 s to leave the port, longer than the 10 s
// packet wait: the wait starts when our packet has left, and a packet that is still arriving is
// not cut off, so no packet goes twice.
TEST(KermitEngines, SeventyFiveBaudSendsEveryPacketOnce) {
  WireLog toReceiver, toSender;
  LineModel aToB = toReceiver.Model(), bToA = toSender.Model();
  aToB.bytesPerSecond = bToA.bytesPerSecond = 7.5;
  Pair p(aToB, bToA);
  p.line.a().baudRate = p.line.b().baudRate = 75;
  Files f;
  f.Add("slow.bin", std::string(300, 's'));
  p.Run(f.paths, f.dst.path);
  EXPECT_EQ(p.sent, 0);
  EXPECT_EQ(p.received, 0);
  f.ExpectAllIdentical();
  // S, F, four D (85 + 85 + 85 + 45), Z, B; and one answer to each.
  EXPECT_EQ(toReceiver.Packets().size(), 8u);
  EXPECT_EQ(toSender.Packets().size(), 8u);
}

// On a line the host set to 7 data bits (and that clears bit 7), text travels; a file with bytes
// above 0x7F is refused by the sender instead of arriving damaged.
TEST(KermitEngines, SevenBitLine) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary file" : "text file");
    LineModel seven;
    seven.dataBits = 7;
    Pair p(seven, seven);
    Dcb host;
    host.ByteSize = 7;
    host.Parity = kEvenParity;
    p.line.a().current = host;
    p.line.b().current = host;
    Files f;
    f.Add("seven.txt", std::string(500, 't') + "\r\n#~\x7F\x1A");
    if (binary) f.Add("eight.bin", std::string(300, 'b') + "\xE9\xE9");
    p.Run(f.paths, f.dst.path);
    EXPECT_EQ(p.line.a().applied.ByteSize, 7) << "Kermit keeps the host's data bits";
    EXPECT_EQ(p.line.a().applied.Parity, kEvenParity);
    EXPECT_EQ(ReadFile(f.dst / "seven.txt"), ReadFile(f.src / "seven.txt"));
    // 8-bit bytes go with the 8th-bit prefix both sides agree on for a 7-bit line.
    if (binary) {
      EXPECT_EQ(Hex(ReadFile(f.dst / "eight.bin")), Hex(ReadFile(f.src / "eight.bin")));
    }
    EXPECT_EQ(p.sent, 0);
    EXPECT_EQ(p.received, 0);
  }
}

}  // namespace
}  // namespace tarsel::sim


namespace tarsel::sim {
namespace {

const std::vector<std::string> kExt = {"--kermit-extensions"};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string d(n, '\0');
  for (char& c : d) c = static_cast<char>(rng() & 0xFF);
  return d;
}

uint32_t LastValue(const ScriptedHost& h, uint16_t code) {
  uint32_t v = 0;
  for (const HostMessage& e : h.events)
    if (e.code == code) v = e.value;
  return v;
}

// With the extensions on both sides at 115,200 baud: long packets, a window of 31, attribute
// packets and the cautious prefix set. Random binary data moves at 0.90 of the line rate or more.
TEST(KermitExtensions, RandomDataAt115200IsAtLeastNinetyPercentOfTheLine) {
  WireLog toReceiver, toSender;
  LineModel aToB = toReceiver.Model(), bToA = toSender.Model();
  aToB.bytesPerSecond = bToA.bytesPerSecond = 11520;
  Pair p(aToB, bToA);
  p.Options(kExt, kExt);
  Files f;
  f.Add("rand.bin", RandomBytes(256 * 1024, 4));
  p.Run(f.paths, f.dst.path);
  ASSERT_EQ(p.sent, 0);
  ASSERT_EQ(p.received, 0);
  f.ExpectAllIdentical();
  double efficiency = 256.0 * 1024 / (p.elapsedMs / 1000.0 * 11520.0);
  std::printf("kermit extensions ours->ours, 256 KiB random at 11520 B/s: %.2f s, efficiency %.3f\n",
              p.elapsedMs / 1000.0, efficiency);
  RecordProperty("efficiency", std::to_string(efficiency));
  EXPECT_GE(efficiency, 0.90);
  EXPECT_EQ(LastValue(p.receiver.host, HC_TOTAL_SIZE), 256u * 1024) << "the attribute packet gives the length";
  EXPECT_EQ(p.receiver.host.Count(HC_FILE_DONE), 1);
}

// At 921,600 baud with windows the receiver's read hint reaches past the packet being read into
// the ones the sender streams behind it: a wake-up reads several kilobytes, not one packet or a
// slice of it, and the line stays as busy as before.
TEST(KermitExtensions, AWindowedStreamIsReadInBatches) {
  LineModel aToB, bToA;
  aToB.bytesPerSecond = bToA.bytesPerSecond = 92160;
  Pair p(aToB, bToA);
  p.line.a().baudRate = p.line.b().baudRate = 921600;
  p.Options(kExt, kExt);
  Files f;
  f.Add("rand.bin", RandomBytes(256 * 1024, 5));
  p.Run(f.paths, f.dst.path);
  ASSERT_EQ(p.sent, 0);
  ASSERT_EQ(p.received, 0);
  f.ExpectAllIdentical();
  double efficiency = 256.0 * 1024 / (p.elapsedMs / 1000.0 * 92160.0);
  std::printf("kermit windows at 92160 B/s: %llu reads by the receiver, efficiency %.3f\n",
              static_cast<unsigned long long>(p.line.b().readsWithData), efficiency);
  EXPECT_GE(efficiency, 0.85);
  EXPECT_LE(p.line.b().readsWithData, 475u);  // 521 when the hint ends with the packet
}

// Windows of up to 31 with 500-byte packets at 115,200 baud, with packets lost, damaged and
// duplicated in both directions: every run ends with the file intact or with a failure; a damaged
// file reported done is the fault this looks for. (The exact window rules are tested against
// scripted peers; this is the two engines under random faults.)
TEST(KermitExtensions, WindowsSurviveLossDamageAndDuplicates) {
  struct Case {
    const char* name;
    double corrupt, loss, duplicate;
  };
  const Case cases[] = {{"damaged bytes", 2e-4, 0, 0},
                        {"lost bytes", 0, 2e-4, 0},
                        {"duplicated bytes", 0, 0, 2e-4},
                        {"all three", 1e-4, 1e-4, 1e-4}};
  const std::vector<std::string> words = {"--kermit-extensions", "--kermit-packet-length=500"};
  for (const Case& c : cases) {
    const uint32_t seeds = 8;
    int completed = 0;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      auto line = [&](uint32_t sd) {
        LineModel m;
        m.bytesPerSecond = 11520;
        m.corruptProbability = c.corrupt;
        m.lossProbability = c.loss;
        m.seed = sd;
        if (c.duplicate > 0) {
          auto rng = std::make_shared<std::mt19937>(sd + 7);
          const uint32_t one = static_cast<uint32_t>(1 / c.duplicate);
          m.fault = [rng, one](uint64_t, uint8_t&) { return (*rng)() % one == 0 ? FaultAction::kDuplicate : FaultAction::kPass; };
        }
        return m;
      };
      Pair p(line(seed), line(seed + 500));
      p.Options(words, words);
      Files f;
      f.Add("w.bin", RandomBytes(120 * 1024, seed));
      p.Run(f.paths, f.dst.path);
      const bool intact = ReadFile(f.dst / "w.bin") == ReadFile(f.src / "w.bin");
      if (p.receiver.host.Count(HC_FILE_DONE) > 0 || p.received == 0) {
        EXPECT_TRUE(intact) << "reported done with a damaged file";
      }
      if (p.sent == 0 && p.received == 0 && intact) ++completed;
    }
    std::printf("%s: %d of %u runs completed\n", c.name, completed, seeds);
    EXPECT_GE(completed, static_cast<int>(seeds * 3 / 4)) << c.name;
  }
}

}  // namespace
}  // namespace tarsel::sim
