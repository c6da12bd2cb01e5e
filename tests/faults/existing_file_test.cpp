// A received file meets a file of the same name already at its path, with a host that answers the
// announcement with result 0 (one that passes only its handle): every engine opens it as designed.
// ZModem appends and asks the sender to go on from its length, B+ keeps it for its resume scan,
// X/YModem and Kermit empty it first, so nothing of the old file is left behind the new one.
// Our sender against our receiver on the simulated line (B+: our server against the B+ host peer).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "harness/sim_station.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "host/bplus_host.h"
#include "server/engine_table.h"
#include "shell/host_link.h"
#include "tests/bplus/sim_host_io.h"

namespace tarsel::sim {
namespace {

struct Received {
  std::string stored;  // the file at the path afterwards
  uint16_t completion = 0;
  int done = 0;
  uint64_t resumedFrom = 0;  // B+: what the host peer was told the receiver had
};

// Sends `source` with `protocol` into a receive directory whose file of that name holds `existing`.
Received ReceiveOverExisting(uint16_t protocol, const std::string& source, const std::string& existing) {
  TempDir src, dst;
  const std::string from = src / "f.bin", at = dst / "f.bin";
  WriteFile(from, source);
  WriteFile(at, existing);
  SimWorld world;
  SimLine line(world);
  SimStation sender(world, line.a()), receiver(world, line.b());
  sender.host.protocol = receiver.host.protocol = protocol;
  sender.host.direction = kDirectionSend;
  receiver.host.direction = kDirectionReceive;
  sender.host.sendPaths = {from};
  sender.view.CancelAt(3600 * 1000);
  receiver.view.CancelAt(3600 * 1000);
  receiver.host.keepExisting = true;  // result 0
  receiver.host.choosePath = [&](const std::string&) { return at; };  // XModem announces no name
  std::thread a, b;
  host::BPlusHostResult peer;
  {
    SimWorld::Party hold(world);
    b = SpawnParty(world, [&] { RunSession(receiver.session, ServerEngineTable()); });
    if (protocol == kBPlus) {
      a = SpawnParty(world, [&] {
        SimHostIo io(world, line.a());
        host::BPlusHostRequest q;
        q.direction = 'D';
        q.remoteName = "f.bin";
        q.localPath = from;
        peer = host::RunBPlusHost(io, host::BPlusHostOptions{}, q);
      });
    } else {
      a = SpawnParty(world, [&] { RunSession(sender.session, ServerEngineTable()); });
    }
  }
  a.join();
  b.join();
  return {ReadFile(at), receiver.host.Completion(), receiver.host.Count(HC_FILE_DONE), peer.resumedFrom};
}

TEST(ExistingFile, HostAnsweringZeroGetsTheDesignedOpens) {
  const std::string source = RandomBytes(3072, 7);  // whole XModem blocks: no padding to tell apart
  const std::string longer = RandomBytes(5000, 8);  // more than arrives: must not survive behind it
  for (uint16_t protocol : {kXModemCrc, kXModem1K, kYModem, kYModemG, kKermit}) {
    SCOPED_TRACE(kProtocolNames[protocol]);
    Received r = ReceiveOverExisting(protocol, source, longer);
    EXPECT_EQ(r.completion, HC_SESSION_OK);
    EXPECT_EQ(r.stored.size(), source.size()) << "the old file was not emptied first";
    EXPECT_TRUE(r.stored == source);
  }
  {
    SCOPED_TRACE("ZModem");
    // A first part that differs from the source: kept as it is, and only the rest is sent after it.
    const std::string partial = RandomBytes(1000, 9);
    Received r = ReceiveOverExisting(kZModem, source, partial);
    EXPECT_EQ(r.completion, HC_SESSION_OK);
    EXPECT_EQ(r.done, 1);
    EXPECT_TRUE(r.stored == partial + source.substr(1000)) << r.stored.size() << " bytes stored";
  }
  {
    SCOPED_TRACE("B+");
    Received r = ReceiveOverExisting(kBPlus, source, source.substr(0, 1000));
    EXPECT_EQ(r.resumedFrom, 1000u) << "the existing part was not offered for resume";
    EXPECT_TRUE(r.stored == source);
  }
}

}  // namespace
}  // namespace tarsel::sim
