// Our ZModem sender against our receiver on the simulated line: batches of edge-sized and large
// files, clean and noisy lines, resume of a half-received file, and the efficiency at line rate.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "shell/host_link.h"
#include "zm_peer.h"
#include "zmodem/zmodem_engines.h"

namespace tarsel::zmtest {
namespace {

// A paced line costs one wake-up per byte in the simulation: the efficiency check uses 64 KiB (the
// efficiency hardly depends on the length; bench/ measures 300 KiB).
constexpr size_t kEfficiencyFileSize = 64 * 1024;

struct Pair {
  Pair(double bytesPerSecond, double corrupt, uint32_t seed, uint32_t baud)
      : line(world, Model(bytesPerSecond, corrupt, seed), Model(bytesPerSecond, corrupt, seed + 100)),
        sender(world, line.a()),
        receiver(world, line.b()) {
    line.a().baudRate = line.b().baudRate = baud;
    RegisterZModemEngines(table);
    sender.host.protocol = receiver.host.protocol = kZModem;
    sender.host.direction = kDirectionSend;
    receiver.host.direction = kDirectionReceive;
  }
  static sim::LineModel Model(double bps, double corrupt, uint32_t seed) {
    sim::LineModel m;
    m.bytesPerSecond = bps;
    m.corruptProbability = corrupt;
    m.seed = seed;
    return m;
  }
  // Runs both sessions; returns the virtual milliseconds the sender's session took.
  uint32_t Run() {
    uint32_t start = world.NowMs();
    std::thread r, s;
    {
      // Both sessions take part before either can wait: alone, the first would see its own
      // waits move the clock.
      SimWorld::Party hold(world);
      r = receiver.StartSession(table);
      s = sender.StartSession(table);
    }
    s.join();
    uint32_t took = world.NowMs() - start;
    r.join();
    return took;
  }
  SimWorld world;
  SimLine line;
  SimStation sender, receiver;
  EngineTable table = {};
};

TEST(ZmEngines, BatchesArriveIntactOnCleanAndNoisyLines) {
  const std::vector<size_t> sizes = {0, 1, 1023, 1024, 1025, 3000, 300 * 1024};
  struct Case {
    const char* name;
    double corrupt;
    uint32_t seed;
  } cases[] = {{"clean", 0, 1}, {"noisy 1 in 20000", 1.0 / 20000, 7}, {"noisy, other seed", 1.0 / 20000, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out, in;
    Pair p(11520, c.corrupt, c.seed, 115200);
    p.sender.session.options.pacingOff = true;
    std::vector<std::string> contents;
    for (size_t i = 0; i < sizes.size(); ++i) {
      contents.push_back(RandomBytes(sizes[i], static_cast<uint32_t>(i + 1)));
      p.sender.host.sendPaths.push_back(out.Write("f" + std::to_string(i) + ".bin", contents.back()));
    }
    p.receiver.host.receiveDir = in.path;
    p.Run();
    EXPECT_EQ(p.sender.host.Completion(), HC_SESSION_OK);
    EXPECT_EQ(p.receiver.host.Completion(), HC_SESSION_OK);
    EXPECT_EQ(p.receiver.host.Count(HC_FILE_DONE), static_cast<int>(sizes.size()));
    EXPECT_EQ(p.receiver.host.Count(HC_FILE_FAILED), 0);
    EXPECT_EQ(p.sender.host.Count(HC_FILE_DONE), static_cast<int>(sizes.size()));
    for (size_t i = 0; i < sizes.size(); ++i)
      EXPECT_TRUE(in.Read("f" + std::to_string(i) + ".bin") == contents[i]) << "file " << i << " of " << sizes[i];
    int resends = 0;
    for (const std::string& t : p.sender.host.StatusTexts()) resends += t == "Resending";
    if (c.corrupt > 0) EXPECT_GT(resends, 0) << "the noisy line should have forced resend requests";
    else EXPECT_EQ(resends, 0);
  }
}

TEST(ZmEngines, HalfReceivedFileIsResumed) {
  TempDir out, in;
  std::string content = RandomBytes(120 * 1024, 21);
  Pair p(11520, 0, 1, 115200);
  p.sender.session.options.pacingOff = true;
  p.sender.host.sendPaths = {out.Write("half.bin", content)};
  in.Write("half.bin", content.substr(0, 60 * 1024));
  p.receiver.host.receiveDir = in.path;
  p.Run();
  EXPECT_EQ(p.receiver.host.Completion(), HC_SESSION_OK);
  EXPECT_EQ(p.receiver.host.Count(HC_FILE_DONE), 1);
  EXPECT_TRUE(in.Read("half.bin") == content);
  uint32_t firstProgress = 0;
  for (const auto& e : p.sender.host.events)
    if (e.code == HC_BYTES_DONE) {
      firstProgress = e.value;
      break;
    }
  EXPECT_EQ(firstProgress, 60u * 1024);  // the sender started where the file ended
  EXPECT_LT(p.line.a().bytesWritten, 70u * 1024);
}

// Efficiency = payload / (session time x line bytes per second), in virtual time.
TEST(ZmEngines, EfficiencyAtLineRate) {
  struct Case {
    uint32_t baud;
    bool pacingOff;
    double atLeast;
  } cases[] = {{9600, false, 0.9}, {9600, true, 0.9}, {115200, false, 0.5}, {115200, true, 0.9}};
  const size_t size = kEfficiencyFileSize;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.baud) + (c.pacingOff ? " pacing off" : " paced"));
    TempDir out, in;
    std::string content = RandomBytes(size, 5);
    double rate = c.baud / 10.0;
    Pair p(rate, 0, 1, c.baud);
    p.sender.session.options.pacingOff = p.receiver.session.options.pacingOff = c.pacingOff;
    p.sender.host.sendPaths = {out.Write("eff.bin", content)};
    p.receiver.host.receiveDir = in.path;
    uint32_t ms = p.Run();
    ASSERT_TRUE(in.Read("eff.bin") == content);
    double eff = static_cast<double>(size) / (ms / 1000.0 * rate);
    std::printf("ZModem %u baud %s: %zu KiB in %.2f s, efficiency %.3f\n", c.baud, c.pacingOff ? "pacing off" : "paced",
                size / 1024, ms / 1000.0, eff);
    EXPECT_GT(eff, c.atLeast);
  }
}

}  // namespace
}  // namespace tarsel::zmtest
