// Our sender against our receiver on the simulated line, every variant: clean, noisy, and at
// line rate for the efficiency the pacing allows.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness/sim_station.h"
#include "shell/host_link.h"
#include "tests/xymodem/xy_support.h"

namespace tarsel::sim {
namespace {

struct Outcome {
  uint16_t sendResult = 0xFFFF, receiveResult = 0xFFFF;
  uint32_t elapsedMs = 0;
  std::vector<std::string> received;  // contents in the order announced
  std::vector<std::string> senderStatus, receiverStatus;
  int receiverFileDone = 0;
};

// Runs protocol p from a sender holding `files` to a receiver writing into a temp dir.
Outcome Transfer(int p, const std::vector<std::string>& files, LineModel aToB = {}, LineModel bToA = {},
                 bool pacingOff = false) {
  TempDir src, dst;
  SimWorld world;
  SimLine line(world, aToB, bToA);
  SimStation sender(world, line.a()), receiver(world, line.b());
  sender.host.protocol = receiver.host.protocol = static_cast<uint16_t>(p);
  sender.host.direction = kDirectionSend;
  receiver.host.direction = kDirectionReceive;
  receiver.host.receiveDir = dst.path;
  sender.session.options.pacingOff = receiver.session.options.pacingOff = pacingOff;
  // A sender waits for a start character without limit: a cancel after an hour of virtual time
  // ends a run that went wrong instead of spinning the virtual clock for ever.
  sender.view.CancelAt(3600 * 1000);
  receiver.view.CancelAt(3600 * 1000);
  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = src / ("f" + std::to_string(i) + ".bin");
    WriteFile(path, files[i]);
    sender.host.sendPaths.push_back(path);
  }
  std::thread r, s;
  {
    SimWorld::Party hold(world);  // no virtual time passes until both have started
    r = receiver.StartEngine(XyTable().receive[p]);
    s = sender.StartEngine(XyTable().send[p]);
  }
  s.join();
  Outcome o;
  o.elapsedMs = world.NowMs();
  r.join();
  o.sendResult = sender.result;
  o.receiveResult = receiver.result;
  for (const std::string& name : receiver.host.announced) {
    std::string got;
    ReadFile(dst / name, got);
    o.received.push_back(got);
  }
  o.senderStatus = sender.host.StatusTexts();
  o.receiverStatus = receiver.host.StatusTexts();
  o.receiverFileDone = receiver.host.Count(HC_FILE_DONE);
  return o;
}

std::string Padded(const std::string& s) {
  std::string p = s;
  p.append((128 - p.size() % 128) % 128, '\x1A');
  return p;
}

TEST(XyEngines, EveryVariantEverySize) {
  const size_t sizes[] = {0, 1, 127, 128, 129, 1000, 1024, 1900, 100 * 1024};
  for (int p = kXModem; p <= kYModemG; ++p) {
    for (size_t n : sizes) {
      SCOPED_TRACE(testing::Message() << kVariantNames[p] << " " << n << " bytes");
      std::string data = RandomBytes(n, static_cast<uint32_t>(n + 31 * p));
      Outcome o = Transfer(p, {data});
      EXPECT_EQ(o.sendResult, 0);
      EXPECT_EQ(o.receiveResult, 0);
      ASSERT_EQ(o.received.size(), 1u);
      EXPECT_TRUE(o.received[0] == (p <= kXModem1K ? Padded(data) : data)) << o.received[0].size() << " bytes arrived";
      EXPECT_EQ(o.receiverFileDone, 1);
      if (n == 100 * 1024) std::printf("%s 100 KiB: %.1f s of virtual time\n", kVariantNames[p], o.elapsedMs / 1000.0);
    }
  }
}

TEST(XyEngines, YModemBatchesSeveralFiles) {
  for (int p : {kYModem, kYModemG}) {
    SCOPED_TRACE(kVariantNames[p]);
    std::vector<std::string> files = {RandomBytes(3000, 1), "", RandomBytes(1024, 2), RandomBytes(130, 3)};
    Outcome o = Transfer(p, files);
    EXPECT_EQ(o.sendResult, 0);
    EXPECT_EQ(o.receiveResult, 0);
    EXPECT_EQ(o.received, files);
    EXPECT_EQ(o.receiverFileDone, 4);
  }
}

// About one corrupted byte in 20,000, both directions, seeded, at 115,200 baud: every CRC variant
// still delivers intact files, and a success is never reported for content that differs.
TEST(XyEngines, NoisyLineWithCrcVariants) {
  for (int p : {kXModemCrc, kXModem1K, kYModem, kYModemG}) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(testing::Message() << kVariantNames[p] << " seed " << seed);
      LineModel noisy, back;
      noisy.corruptProbability = back.corruptProbability = 1.0 / 20000;
      noisy.bytesPerSecond = back.bytesPerSecond = 11520;
      // A receiver that gave up reads no more: let its input pile up rather than hold the sender.
      noisy.rxCapacity = back.rxCapacity = 64 << 20;
      noisy.seed = seed;
      back.seed = seed + 100;
      std::string data = RandomBytes(64 * 1024, seed);
      Outcome o = Transfer(p, {data}, noisy, back);
      std::string expected = p <= kXModem1K ? Padded(data) : data;
      bool intact = o.received.size() == 1 && o.received[0] == expected;
      if (o.receiveResult == 0) {
        EXPECT_TRUE(intact) << "success reported for damaged content";
      }
      // Streaming gives up on the first bad block by design (64 KiB nearly always holds one); the
      // acknowledged variants recover.
      if (p != kYModemG) {
        EXPECT_EQ(o.receiveResult, 0);
        EXPECT_TRUE(intact);
      }
    }
  }
}

// Payload / (elapsed x line rate) at 115,200 baud, with the prescribed pauses and without.
//
// What the pauses allow: an XModem-1K block (1,029 bytes, 89.3 ms on the line) is followed by the
// 100 ms pause and then the ACK; a YModem-G block by the pause and the 100 ms cancel read. The
// serial layer holds a writer until at most 512 bytes are queued, so the pause starts only when
// (1,029 - 512) bytes are on the line: 44.9 ms more per block than a pause that overlaps the
// whole block.
TEST(XyEngines, EfficiencyAtLineRate) {
  const double rate = 11520;
  const size_t size = 256 * 1024;
  const double hold = (1029 - 512) / rate;
  std::string data = RandomBytes(size, 9);
  struct Case {
    int p;
    bool pacingOff;
    double pauseBound;  // the pauses alone, overlapping the block's line time
    double expected;    // with the writer held until 512 bytes remain
    double least;
  } cases[] = {
      {kXModem1K, false, 1024.0 / ((0.100 + 1 / rate) * rate), 1024.0 / ((hold + 0.100 + 1 / rate) * rate), 0.93},
      {kYModemG, false, 1024.0 / (0.200 * rate), 1024.0 / ((hold + 0.200) * rate), 0.93},
      {kXModem1K, true, 1024.0 / 1030.0, 1024.0 / 1030.0, 0.90},
      {kYModemG, true, 1024.0 / 1029.0, 1024.0 / 1029.0, 0.90},
  };
  for (const Case& c : cases) {
    LineModel line;
    line.bytesPerSecond = rate;
    Outcome o = Transfer(c.p, {data}, line, line, c.pacingOff);
    ASSERT_EQ(o.sendResult, 0);
    ASSERT_EQ(o.receiveResult, 0);
    double eff = size / (o.elapsedMs / 1000.0 * rate);
    std::printf("efficiency %-9s pacing %-3s: %.3f (elapsed %.2f s; pauses alone allow %.3f, with the 512-byte hold %.3f)\n",
                kVariantNames[c.p], c.pacingOff ? "off" : "on", eff, o.elapsedMs / 1000.0, c.pauseBound, c.expected);
    // The simulated line rounds a byte's time down to whole microseconds (86 us, not 86.8), so a
    // run may come out up to 1 % above the figure.
    EXPECT_LE(eff, c.expected * 1.011);
    EXPECT_GE(eff, c.expected * c.least);
  }
}

}  // namespace
}  // namespace tarsel::sim
