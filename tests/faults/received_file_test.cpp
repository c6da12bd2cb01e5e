// What the receiving engines do with the file they store, our sender against our receiver on the
// simulated line (B+: our server against the B+ host peer): how a file already at the path is
// opened for a host that answers 0, and the permission mode a complete file takes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "harness/sim_station.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "bplus_remote/bplus_host.h"
#include "server/engine_table.h"
#include "shell/host_link.h"
#include "tests/bplus/sim_host_io.h"
#include "platform/protocols.h"

namespace tarsel::sim {
namespace {

struct Received {
  std::string stored;  // the file at the path afterwards
  uint16_t completion = 0;
  int done = 0;
  uint64_t resumedFrom = 0;  // B+: what the host peer was told the receiver had
  mode_t mode = 0;           // its permission bits
};

struct Options {
  std::optional<std::string> existing;  // a file already at the path, with these bytes
  mode_t sourceMode = 0644, existingMode = 0644;
  std::function<void(Session& sender, Session& receiver)> setup;
};

// Sends `source` (as f.bin) with `protocol` into a receive directory; the receiver's host answers
// every announcement with result 0.
Received Receive(uint16_t protocol, const std::string& source, const Options& o = {}) {
  TempDir src, dst;
  const std::string from = src / "f.bin", at = dst / "f.bin";
  WriteFile(from, source);
  chmod(from.c_str(), o.sourceMode);
  if (o.existing) {
    WriteFile(at, *o.existing);
    chmod(at.c_str(), o.existingMode);
  }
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
  if (o.setup) o.setup(sender.session, receiver.session);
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
  struct stat st{};
  stat(at.c_str(), &st);
  return {ReadFile(at), receiver.host.Completion(), receiver.host.Count(HC_FILE_DONE), peer.resumedFrom,
          static_cast<mode_t>(st.st_mode & 07777)};
}

Received ReceiveOverExisting(uint16_t protocol, const std::string& source, const std::string& existing) {
  Options o;
  o.existing = existing;
  return Receive(protocol, source, o);
}

TEST(ExistingFile, HostAnsweringZeroGetsTheDesignedOpens) {
  const std::string source = RandomBytes(3072, 7);  // whole XModem blocks: no padding to tell apart
  const std::string longer = RandomBytes(5000, 8);  // more than arrives: must not survive behind it
  for (uint16_t protocol : {kXModemCrc, kXModem1K, kYModem, kYModemG, kKermit}) {
    SCOPED_TRACE(kProtocols[protocol].displayName);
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

// The umask of the test for its lifetime (the receiver creates its files under it).
struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
};

// A host that asks for modes (--received-modes=on) gets the sender's permission bits on a complete
// file it created: under the umask, never setuid, setgid or sticky. A file that was there keeps
// its own mode, and without the switch the designed default (0666 less the umask) holds.
TEST(ReceivedFile, CompleteFilesTakeTheSendersPermissionBits) {
  Umask mask(022);
  struct Case {
    const char* what;
    uint16_t protocol;
    mode_t source;
    bool asked;        // the receiver's host passed --received-modes=on
    bool existing;     // a file with mode 0600 is there (ZModem resumes it, YModem empties it)
    mode_t stored;
  } cases[] = {
      {"ZModem 0755", kZModem, 0755, true, false, 0755},
      {"ZModem 0640", kZModem, 0640, true, false, 0640},
      {"ZModem setuid, all bits", kZModem, 04777, true, false, 0755},
      {"YModem 0750", kYModem, 0750, true, false, 0750},
      {"YModem setgid and sticky", kYModem, 03755, true, false, 0755},
      {"YModem-G 0700", kYModemG, 0700, true, false, 0700},
      {"ZModem, not asked", kZModem, 0755, false, false, 0644},
      {"YModem, not asked", kYModem, 0700, false, false, 0644},
      {"ZModem onto an existing file", kZModem, 0755, true, true, 0600},
      {"YModem onto an existing file", kYModem, 0755, true, true, 0600},
  };
  const std::string source = RandomBytes(2000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.sourceMode = c.source;
    if (c.existing) {
      o.existing = source.substr(0, 500);
      o.existingMode = 0600;
    }
    o.setup = [&](Session& sender, Session& receiver) {
      sender.options.zm.sendFileMode = true;  // as tarsel's sender: the ZModem header carries the mode
      receiver.options.receivedModes = c.asked;
    };
    Received r = Receive(c.protocol, source, o);
    EXPECT_EQ(r.completion, HC_SESSION_OK);
    EXPECT_TRUE(r.stored == source);
    EXPECT_EQ(r.mode, c.stored) << std::oct << r.mode;
  }
}

}  // namespace
}  // namespace tarsel::sim
