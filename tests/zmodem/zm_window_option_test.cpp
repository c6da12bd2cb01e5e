// The sender's sync points with --zmodem-window=receiver: our sender against our receiver (which
// announces full duplex, I/O overlap and buffer size 0) on the simulated line at 921,600 baud.
#include <gtest/gtest.h>

#include <thread>

#include "shell/host_link.h"
#include "zm_peer.h"
#include "zmodem/zmodem_engines.h"

namespace tarsel::zmtest {
namespace {

TEST(ZmWindowOption, StreamingToAReceiverThatTakesAWholeStream) {
  struct Case {
    const char* name;
    bool fromReceiver;
    int maxSyncPoints;  // ZCRCW frame ends on the wire, the file header's included
    int minSyncPoints;
  } cases[] = {
      // The designed sender: a ZCRCW every 8 KiB, a ZACK round trip each.
      {"designed window", false, 1000, 1 + 96 / 8},
      // Only the file header ends with ZCRCW; the data streams to its ZCRCE.
      {"window from the receiver", true, 1, 1},
  };
  uint32_t tookMs[2] = {0, 0};
  const std::string content = RandomBytes(96 * 1024, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t row = static_cast<size_t>(&c - cases);
    TempDir out, in;
    SimWorld world;
    std::string wire;  // what went from the sender to the receiver
    sim::LineModel toReceiver, toSender;
    toReceiver.bytesPerSecond = toSender.bytesPerSecond = 92160;
    toReceiver.latencyMs = toSender.latencyMs = 2;
    toReceiver.fault = [&wire](uint64_t, uint8_t& b) {
      wire.push_back(static_cast<char>(b));
      return sim::FaultAction::kPass;
    };
    SimLine line(world, toReceiver, toSender);
    SimStation sender(world, line.a()), receiver(world, line.b());
    line.a().baudRate = line.b().baudRate = 921600;
    EngineTable table = {};
    RegisterZModemEngines(table);
    sender.host.protocol = receiver.host.protocol = kZModem;
    sender.host.direction = kDirectionSend;
    receiver.host.direction = kDirectionReceive;
    sender.session.options.pacingOff = receiver.session.options.pacingOff = true;
    sender.session.options.zm.windowFromReceiver = c.fromReceiver;
    sender.host.sendPaths = {out.Write("f.bin", content)};
    receiver.host.receiveDir = in.path;
    uint32_t start = world.NowMs();
    std::thread r, s;
    {
      SimWorld::Party hold(world);
      r = receiver.StartSession(table);
      s = sender.StartSession(table);
    }
    s.join();
    tookMs[row] = world.NowMs() - start;
    r.join();
    EXPECT_EQ(receiver.host.Completion(), HC_SESSION_OK);
    EXPECT_TRUE(in.Read("f.bin") == content);
    int syncPoints = 0;
    for (size_t i = 0; i + 1 < wire.size(); ++i) syncPoints += wire[i] == '\x18' && wire[i + 1] == 'k';
    EXPECT_GE(syncPoints, c.minSyncPoints);
    EXPECT_LE(syncPoints, c.maxSyncPoints);
  }
  // The round trips the designed window waits for are line time the stream does not lose.
  EXPECT_LT(tookMs[1] * 1.03, tookMs[0]) << tookMs[1] << " ms streaming, " << tookMs[0] << " ms with the window";
}

}  // namespace
}  // namespace tarsel::zmtest
