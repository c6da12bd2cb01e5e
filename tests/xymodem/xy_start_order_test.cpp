// Real sessions on the simulated line: the receiver's start character or stray bytes already on
// the line when our side starts (the receiver first, as in nearly every real session), or
// arriving after it; which check method each start character gets; how an EOT ends a streamed
// file; how soon the sender answers an ACK on a line that does not run at the port's rate.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <functional>

#include "harness/sim_station.h"
#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"
#include "tests/xymodem/xy_support.h"
#include "xymodem/xy_blocks.h"
#include "xymodem/xy_receiver.h"
#include "xymodem/xy_sender.h"

namespace tarsel::sim {
namespace {

// The engine starts `engineLateMs` after the peer, on a line that may already hold what the peer
// sent meanwhile.
struct OrderRig {
  TempDir dir;
  SimWorld world;
  SimLine line;
  SimStation station{world, line.a()};
  ScriptedPeer peer{world, line.b()};
  std::string script;

  OrderRig(uint16_t protocol, uint16_t direction, LineModel toPeer = {}) : line(world, toPeer) {
    station.host.protocol = protocol;
    station.host.direction = direction;
    station.host.receiveDir = dir.path;
    station.view.CancelAt(600 * 1000);
  }
  void Run(EngineEntry entry, uint32_t engineLateMs, const std::vector<Step>& steps) {
    RunWith(entry, engineLateMs, [&] { script = RunScript(peer, steps); });
  }
  void RunWith(EngineEntry entry, uint32_t engineLateMs, const std::function<void()>& peerBody) {
    std::thread e, p;
    {
      SimWorld::Party hold(world);
      p = SpawnParty(world, peerBody);
      e = SpawnParty(world, [&] {
        world.Sleep(engineLateMs);
        Session& s = station.session;
        s.sessionProtocol = station.host.protocol;
        s.sessionDirection = station.host.direction;
        CommOpenPort(s);
        CreateProgressWindow(s, 1, 0);
        station.result = entry(s);
        CommWaitDrained(s);
      });
    }
    p.join();
    e.join();
  }
  std::string File(const std::string& name) {
    std::string got;
    ReadFile(dir / name, got);
    return got;
  }
};

// The sender against each start character, sent before it starts (receiver first) or after.
// Before a file the line is never purged of the request: the peer here sends each start character
// once and never repeats it, so a sender that dropped it would wait for ever.
TEST(XyStartOrder, SenderTakesTheStartCharacterItFindsAndItsCheckMethod) {
  struct Case {
    uint16_t protocol;
    EngineEntry entry;
    std::string start;
    bool receiverFirst;
    size_t size;  // of each file
  } cases[] = {
      {kXModem1K, XModem1KSend, kNakS, true, 1000},    // 1K blocks with a checksum
      {kXModem1K, XModem1KSend, kNakS, false, 1000},
      {kXModem1K, XModem1KSend, kC, true, 1000},
      {kXModemCrc, XModemCrcSend, kNakS, true, 100},   // the variant's CRC gives way to the NAK
      {kXModemCrc, XModemCrcSend, kNakS, false, 100},
      {kXModem, XModemSend, kC, true, 100},
      {kXModem, XModemSend, kNakS, true, 100},
      {kYModem, YModemSend, kC, true, 1000},
      {kYModem, YModemSend, kNakS, true, 1000},        // header and blocks with a checksum
      {kYModemG, YModemGSend, kG, true, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " start " << Hex(c.start)
                                    << (c.receiverFirst ? " receiver first" : " sender first"));
    bool batch = c.protocol == kYModem || c.protocol == kYModemG;
    bool streaming = c.protocol == kYModemG;
    bool crc = c.start != kNakS;
    OrderRig r(c.protocol, kDirectionSend);
    std::vector<std::string> contents;
    for (int i = 0; i < (batch ? 2 : 1); ++i) {
      std::string path = r.dir / ("f" + std::to_string(i) + ".bin");
      contents.push_back(RandomBytes(c.size, 40 + i));
      WriteFile(path, contents.back());
      chmod(path.c_str(), 0644);
      struct timeval times[2] = {{1500000000, 0}, {1500000000, 0}};
      utimes(path.c_str(), times);
      r.station.host.sendPaths.push_back(path);
    }
    std::vector<Step> steps;
    uint32_t late = 1000;
    if (c.receiverFirst) steps.push_back(Send(c.start));  // lands before the sender looks
    else steps.push_back(Sleep(late + 100));
    for (size_t i = 0; i < contents.size(); ++i) {
      if (!c.receiverFirst && i == 0) steps.push_back(Send(c.start));
      if (batch) {
        std::string name = "f" + std::to_string(i) + ".bin";
        std::string text = name + '\0' + std::to_string(c.size) + " 13132027400 100644 0 0 0";
        steps.push_back(Expect(Header(text, crc), late + 1000));
        // The header's ACK and the request for the data, both at once, as receivers answer it.
        if (!streaming) steps.push_back(Send(kAckS + c.start));
        else steps.push_back(Send(c.start));
      }
      std::string blocks;
      for (size_t at = 0, n = 1; at < c.size; ++n) {
        size_t size = (c.protocol == kXModem1K || batch) && c.size - at > 896 ? 1024 : 128;
        std::string part = contents[i].substr(at, size);
        if (size == 1024) part.resize(1024, '\x1A');
        blocks += Block(static_cast<uint16_t>(n), part, crc);
        at += size;
      }
      if (streaming) {
        steps.push_back(Expect(blocks + kEotS, 2000));
      } else {
        steps.push_back(Expect(blocks, late + 1000));
        steps.push_back(Send(kAckS));
        steps.push_back(Expect(kEotS, 1000));
      }
      // The EOT's ACK and at once the request for the next header: "C" already on the line when
      // the sender comes back for its next file.
      steps.push_back(Send(batch ? kAckS + c.start : kAckS));
      late = 0;
    }
    if (batch && crc) {
      steps.push_back(Expect(Header("", crc), 1000));
      if (!streaming) steps.push_back(Send(kAckS));
    }
    steps.push_back(Silence(2000));  // after a NAK the batch ends without the empty header
    r.Run(c.entry, 1000, steps);
    EXPECT_EQ(r.script, "");
    EXPECT_EQ(r.station.result, 0);
    EXPECT_EQ(r.station.host.Count(HC_FILE_DONE), static_cast<int>(contents.size()));
  }
}

// The receiver with stray bytes on the line before it starts, and a streamed file ended by two
// EOT at once (a sender that read a queued "G" after its first EOT as a refusal sends the second
// at once); the EOT that is really block 4 with its start lost is covered by the fault tests.
TEST(XyStartOrder, ReceiverDropsStaleInputAndTakesADoubleEot) {
  struct Case {
    const char* what;
    uint16_t protocol;
    EngineEntry entry;
    std::string stale;  // on the line before the receiver starts
    std::string eot;    // what ends the file
  } cases[] = {
      {"ymodem-g, CR LF before", kYModemG, YModemGReceive, "\r\n", kEotS},
      {"ymodem-g, noise before", kYModemG, YModemGReceive, std::string("\x01\x00\xFF" "ab", 5), kEotS},
      {"ymodem-g, EOT EOT", kYModemG, YModemGReceive, "", kEotS + kEotS},
      {"ymodem-g, both", kYModemG, YModemGReceive, "\r\n", kEotS + kEotS},
      {"ymodem, CR LF before", kYModem, YModemReceive, "\r\n", kEotS},
      {"ymodem, EOT EOT", kYModem, YModemReceive, "", kEotS + kEotS},
      {"xmodem-crc, CR LF before", kXModemCrc, XModemCrcReceive, "\r\n", kEotS},
      {"xmodem, EOT EOT", kXModem, XModemReceive, "", kEotS + kEotS},
  };
  const std::string data = RandomBytes(1000, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool batch = c.protocol == kYModem || c.protocol == kYModemG;
    bool streaming = c.protocol == kYModemG;
    bool crc = c.protocol != kXModem;
    std::string start = streaming ? kG : crc ? kC : kNakS;
    OrderRig r(c.protocol, kDirectionReceive);
    r.station.host.choosePath = [&](const std::string&) { return r.dir / "got"; };
    std::string block = Block(1, data, crc);
    std::vector<Step> steps;
    if (!c.stale.empty()) steps.push_back(Send(c.stale));
    steps.push_back(Expect(start, 1500));
    if (batch) {
      steps.push_back(Send(Header(std::string("got\0" "1000", 8), true)));
      steps.push_back(Expect(streaming ? kG : kAckS + kC, 1000));
    }
    steps.push_back(Send(block));
    if (!streaming) steps.push_back(Expect(kAckS, 1000));
    steps.push_back(Send(c.eot));
    steps.push_back(Expect(kAckS, 1000));
    if (batch) {
      steps.push_back(Expect(start, 1000));
      steps.push_back(Send(Header("", true)));
      if (!streaming) steps.push_back(Expect(kAckS, 1000));
    }
    r.Run(c.entry, c.stale.empty() ? 0 : 500, steps);
    EXPECT_EQ(r.script, "");
    EXPECT_EQ(r.station.result, 0);
    EXPECT_EQ(r.station.host.Count(HC_FILE_FAILED), 0);
    std::string want = batch ? data : data + std::string(24, '\x1A');
    EXPECT_TRUE(r.File("got") == want) << r.File("got").size() << " bytes";
  }
}

// With pacing off, the next block leaves as soon as the ACK of the last one is in, and a block
// goes out in one piece, also when the line runs at a rate other than the one the port reports
// (here 30,000 B/s where the port says 115,200 baud: an emulated UART, a USB adapter): nothing
// waits for the transmit queue by an estimate of its drain.
TEST(XyStartOrder, SenderAnswersAnAckAtOnce) {
  LineModel toPeer;
  toPeer.bytesPerSecond = 30000;
  for (uint16_t protocol : {kXModem1K, kYModem}) {
    SCOPED_TRACE(protocol);
    OrderRig r(protocol, kDirectionSend, toPeer);
    r.station.session.options.pacingOff = true;
    std::string path = r.dir / "s.bin";
    WriteFile(path, RandomBytes(8 * 1024, 3));
    r.station.host.sendPaths = {path};
    std::vector<uint32_t> turnaround, blockTime;
    r.RunWith(protocol == kYModem ? YModemSend : XModem1KSend, 0, [&] {
      r.peer.Send(kC);
      if (protocol == kYModem) {
        r.peer.Read(133, 2000);
        r.peer.Send(kAckS + kC);
      }
      for (int n = 0; n < 8; ++n) {
        uint64_t acked = r.world.NowUs();
        std::string first = r.peer.Read(1, 2000);
        uint64_t began = r.world.NowUs();
        std::string rest = r.peer.Read(1028, 2000);
        if (first != "\x02" || rest.size() != 1028) return;
        turnaround.push_back(static_cast<uint32_t>(began - acked));
        blockTime.push_back(static_cast<uint32_t>(r.world.NowUs() - began));
        r.peer.Send(kAckS);
      }
      r.peer.Read(1, 2000);  // EOT
      r.peer.Send(protocol == kYModem ? kAckS + kC : kAckS);
      if (protocol == kYModem) {
        r.peer.Read(133, 2000);
        r.peer.Send(kAckS);
      }
    });
    EXPECT_EQ(r.station.result, 0);
    ASSERT_EQ(turnaround.size(), 8u);
    // ACK in -> first byte of the next block, in virtual microseconds (the first block follows
    // the start character, or the header's ACK and "C"); a byte at this rate takes 33 us.
    for (size_t i = 0; i < turnaround.size(); ++i) EXPECT_LT(turnaround[i], 2000u) << "block " << i + 1;
    // 1,029 bytes at 30,000 B/s: 34.3 ms on the line.
    for (size_t i = 0; i < blockTime.size(); ++i) EXPECT_LT(blockTime[i], 36000u) << "block " << i + 1;
  }
}

}  // namespace
}  // namespace tarsel::sim
