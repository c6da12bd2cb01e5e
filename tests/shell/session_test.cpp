// The session spine on a simulated line: the order of the queries, the port set-up and restore,
// the window modes, the abort sequence and the completion code.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness/sim_station.h"
#include "platform/host_wire.h"
#include "shell/host_link.h"
#include "shell/serial_port.h"

namespace tarsel::sim {
namespace {

uint16_t Succeed(Session&) { return 0; }
uint16_t Fail(Session&) { return 1; }
// Writes one last answer and returns at once, as an engine does after the final ACK.
uint16_t AckAndReturn(Session& s) {
  CommPutByte(s, 0x06);
  return 0;
}
// Waits for the line until cancelled.
uint16_t WaitForCancel(Session& s) {
  while (!s.cancelRequested) CommGetByte(s, 1000);
  return 0;
}

EngineTable TableWith(int protocol, EngineEntry send, EngineEntry receive) {
  EngineTable t{};
  t.send[protocol] = send;
  t.receive[protocol] = receive;
  return t;
}

struct Rig {
  SimWorld world;
  SimLine line{world};
  SimStation station{world, line.a()};
  ScriptedPeer peer{world, line.b()};
};

TEST(Session, QueriesInOrderForEachWindowMode) {
  struct Case {
    uint16_t mode, owner;
    std::vector<uint16_t> queries;
    int templateId, shows;
    std::vector<uint16_t> enablePosts;  // wParam of WM_ENABLE posts, in order
    int displayOpens;                   // a hidden window asks for no display, a shown one once
  };
  const Case cases[] = {
      {0, 77, {HC_PROTOCOL, HC_PORT, HC_WINDOW_MODE, HC_OWNER_WINDOW, HC_DIRECTION}, 1, 0, {}, 0},
      {1, 77, {HC_PROTOCOL, HC_PORT, HC_WINDOW_MODE, HC_OWNER_WINDOW, HC_DIRECTION}, 1, 1, {}, 1},
      {5, 77, {HC_PROTOCOL, HC_PORT, HC_WINDOW_MODE, HC_OWNER_WINDOW, HC_DIRECTION}, 1, 1, {}, 1},
      {2, 77,
       {HC_PROTOCOL, HC_PORT, HC_WINDOW_MODE, HC_OWNER_WINDOW, HC_OWNER_WINDOW, HC_DIRECTION, HC_OWNER_WINDOW},
       2, 1, {0, 1}, 1},
      {2, 0,
       {HC_PROTOCOL, HC_PORT, HC_WINDOW_MODE, HC_OWNER_WINDOW, HC_OWNER_WINDOW, HC_DIRECTION, HC_OWNER_WINDOW},
       2, 1, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " owner " << c.owner);
    Rig r;
    r.station.host.protocol = kZModem;
    r.station.host.direction = kDirectionReceive;
    r.station.host.windowMode = c.mode;
    r.station.host.ownerWindow = c.owner;
    int opens = 0;
    r.station.session.openDisplayView = [&opens]() -> ProgressView* {
      ++opens;
      return nullptr;  // no display: the session stays with its view
    };
    EngineTable t = TableWith(kZModem, Fail, Succeed);
    r.station.StartSession(t).join();
    EXPECT_EQ(opens, c.displayOpens);
    EXPECT_EQ(r.station.host.Queries(), c.queries);
    ASSERT_EQ(r.station.view.created.size(), 1u);
    EXPECT_EQ(r.station.view.created[0].first, c.templateId);
    EXPECT_EQ(r.station.view.created[0].second, c.owner);
    EXPECT_EQ(r.station.view.shows, c.shows);
    EXPECT_EQ(r.station.view.destroys, 1);
    std::vector<uint16_t> enables;
    for (const HostFrame& p : r.station.host.posted)
      if (p.message == kWmEnable) {
        enables.push_back(p.wParam);
        EXPECT_EQ(p.window, c.owner);
      }
    EXPECT_EQ(enables, c.enablePosts);
    EXPECT_EQ(r.station.host.Completion(), HC_SESSION_OK);
    EXPECT_EQ(r.station.host.posted.back().wParam, HC_SESSION_OK) << "the completion code is posted last";
  }
}

TEST(Session, PortSetUpAndRestore) {
  struct Case {
    uint16_t protocol;
    uint8_t byteSize, parity;
  };
  // Kermit keeps the host's data bits and parity; every other protocol runs 8 bits, no parity.
  const Case cases[] = {{kXModem, 8, kNoParity}, {kZModem, 8, kNoParity}, {kKermit, 7, kEvenParity}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Rig r;
    Dcb host;
    host.ByteSize = 7;
    host.Parity = kEvenParity;
    host.StopBits = kTwoStopBits;
    host.flags = 0xFFFF;  // every switch on, the four flow-control ones included
    r.line.a().current = host;
    r.station.host.protocol = c.protocol;
    r.station.host.direction = kDirectionSend;
    EngineTable t = TableWith(c.protocol, Succeed, Succeed);
    r.station.StartSession(t).join();
    const Dcb& set = r.line.a().applied;
    EXPECT_EQ(set.ByteSize, c.byteSize);
    EXPECT_EQ(set.Parity, c.parity);
    EXPECT_EQ(set.StopBits, kTwoStopBits);
    EXPECT_EQ(set.flags, 0xFCE7);
    EXPECT_EQ(r.line.a().restoreCount, 1);
    EXPECT_EQ(r.line.a().current.flags, 0xFFFF);
    EXPECT_EQ(r.line.a().current.ByteSize, 7);
  }
}

TEST(Session, FailsWhenNoEngineRuns) {
  struct Case {
    const char* what;
    uint16_t protocol, direction;
  };
  const Case cases[] = {{"missing engine", kKermit, kDirectionSend},
                        {"protocol 9", 9, kDirectionSend},
                        {"direction 0", kZModem, 0},
                        {"direction 3", kZModem, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.station.host.protocol = c.protocol;
    r.station.host.direction = c.direction;
    EngineTable t = TableWith(kZModem, Succeed, Succeed);
    r.station.StartSession(t).join();
    EXPECT_EQ(r.station.host.Completion(), HC_SESSION_FAILED);
    EXPECT_EQ(r.line.a().restoreCount, 1);
  }
}

TEST(Session, CancelSendsAbortSequenceAndFails) {
  for (bool viaButton : {false, true})
  for (bool mark : {false, true}) {
    SCOPED_TRACE(viaButton ? "Cancel button" : "quit posted by the host");
    SCOPED_TRACE(mark ? "--cancel-mark" : "no marks asked for");
    Rig r;
    r.station.session.options.cancelMark = mark;
    r.station.host.protocol = kZModem;
    r.station.host.direction = kDirectionReceive;
    if (viaButton) r.station.view.CancelAt(500);
    else r.station.host.PostAt(500, kWmQuit);
    EngineTable t = TableWith(kZModem, WaitForCancel, WaitForCancel);  // returns 0 once cancelled
    std::string got;
    uint32_t quietFrom = 0;
    std::thread peer = SpawnParty(r.world, [&] {
      got = r.peer.Read(21, 5000);
      quietFrom = r.peer.NowMs();
    });
    std::thread s = r.station.StartSession(t);
    s.join();
    peer.join();
    EXPECT_EQ(got, std::string("\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b", 20) + std::string(1, '\0'));
    EXPECT_GE(quietFrom, 500u);
    EXPECT_EQ(r.station.host.Completion(), HC_SESSION_FAILED);
    // Only a host that asked hears that this failure code means a cancel, just before the code.
    std::vector<std::string> texts = r.station.host.StatusTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), kMarkCancelled), mark ? 1 : 0);
    if (mark) {
      EXPECT_EQ(texts.back(), kMarkCancelled);
    }
    // The abort sequence swallows input until two seconds of silence.
    EXPECT_GE(r.world.NowMs(), quietFrom + 2000);
    EXPECT_EQ(r.station.session.cancelRequested, 0);
  }
}

TEST(Session, LastAnswerOfASuccessfulEngineReachesTheLine) {
  Rig r;
  r.station.host.protocol = kXModem;
  r.station.host.direction = kDirectionReceive;
  r.station.session.options.cancelMark = true;  // asked for, but nothing was cancelled
  EngineTable t = TableWith(kXModem, Fail, AckAndReturn);
  std::string got;
  std::thread peer = SpawnParty(r.world, [&] { got = r.peer.Read(1, 5000); });
  r.station.StartSession(t).join();
  peer.join();
  EXPECT_EQ(got, "\x06");
  EXPECT_EQ(r.station.host.Completion(), HC_SESSION_OK);
  std::vector<std::string> texts = r.station.host.StatusTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kMarkCancelled), 0);
}

TEST(Session, BPlusResultIsNotUsedButCancelIs) {
  Rig r;
  r.station.host.protocol = kBPlus;
  r.station.host.direction = kDirectionReceive;
  EngineTable t = TableWith(kBPlus, Fail, Fail);
  r.station.StartSession(t).join();
  EXPECT_EQ(r.station.host.Completion(), HC_SESSION_OK);
}

TEST(Session, PortFailureShowsBoxAndGoesOn) {
  for (bool failRead : {true, false}) {
    SCOPED_TRACE(failRead ? "settings unreadable" : "settings refused");
    Rig r;
    r.line.a().failGetState = failRead;
    r.line.a().failSetState = !failRead;
    r.station.host.protocol = kYModem;
    r.station.host.direction = kDirectionSend;
    int opens = 0;  // the box is to be seen: the display is asked for, though the window stays hidden
    r.station.session.openDisplayView = [&opens]() -> ProgressView* {
      ++opens;
      return nullptr;
    };
    EngineTable t = TableWith(kYModem, Succeed, Fail);
    r.station.StartSession(t).join();
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(r.station.view.boxes, std::vector<std::string>{"Port is not open."});
    EXPECT_EQ(r.station.host.Queries().back(), HC_DIRECTION);
    EXPECT_EQ(r.station.host.Completion(), HC_SESSION_OK);
    // Nothing read means nothing is put back.
    EXPECT_EQ(r.line.a().restoreCount, failRead ? 0 : 1);
  }
}

TEST(Session, LinkGoneCountsAsQuit) {
  Rig r;
  r.station.host.protocol = kZModem;
  r.station.host.direction = kDirectionReceive;
  r.station.host.BreakAt(1000);
  EngineTable t = TableWith(kZModem, WaitForCancel, WaitForCancel);
  std::string got;
  std::thread peer = SpawnParty(r.world, [&] { got = r.peer.Read(21, 5000); });
  r.station.StartSession(t).join();
  peer.join();
  EXPECT_EQ(got.size(), 21u);
  EXPECT_EQ(r.line.a().restoreCount, 1);
}

}  // namespace
}  // namespace tarsel::sim

namespace tarsel::sim {
namespace {

TEST(Session, StandAloneModeSetsUpTheFirstPortItself) {
  SimWorld world;
  SimLine line(world);
  SimStation station(world, line.b());  // the host's port is never asked for: the answer is 0
  station.session.hostWindow = 1;
  station.host.portId = 0;  // a handle that names no window answers 0
  station.host.protocol = kXModem;
  station.host.direction = kDirectionSend;
  int opened = 0;
  station.session.openPort = [](uint16_t) { return std::unique_ptr<SerialDevice>(); };
  station.session.openStandAlonePort = [&]() -> std::unique_ptr<SerialDevice> {
    ++opened;
    line.a().baudRate = 38400;
    return std::make_unique<BorrowedDevice>(line.a());
  };
  EngineTable t{};
  t.send[kXModem] = [](Session& s) -> uint16_t { return s.port.portBaudRate == 9600 ? 0 : 1; };
  station.StartSession(t).join();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(line.a().setCount, 2) << "once 9600,n,8,1, once the session's own settings";
  EXPECT_EQ(line.a().applied.ByteSize, 8);
  EXPECT_EQ(line.a().applied.Parity, kNoParity);
  EXPECT_EQ(station.host.Completion(), HC_SESSION_OK);
}

// The first serial port cannot be opened: the port is not open, and nothing else stands in for
// it. (Port id 0 named the server's stdin, which was set raw and used as the line.)
TEST(Session, StandAloneModeWithoutItsPortUsesNoOtherDevice) {
  SimWorld world;
  SimLine line(world);
  SimStation station(world, line.a());
  station.session.hostWindow = 1;
  station.host.portId = 0;
  station.host.protocol = kXModem;
  station.host.direction = kDirectionSend;
  std::vector<uint16_t> asked;
  station.session.openPort = [&](uint16_t id) -> std::unique_ptr<SerialDevice> {
    asked.push_back(id);
    return std::make_unique<BorrowedDevice>(line.a());
  };
  station.session.openStandAlonePort = [] { return std::unique_ptr<SerialDevice>(); };
  EngineTable t = TableWith(kXModem, Succeed, Fail);
  station.StartSession(t).join();
  EXPECT_EQ(station.view.boxes, std::vector<std::string>{"Port is not open."});
  EXPECT_TRUE(asked.empty()) << "port id " << asked.front() << " was opened in its place";
  EXPECT_EQ(line.a().setCount, 0);
  EXPECT_EQ(line.a().restoreCount, 0);
  EXPECT_EQ(station.host.Queries().back(), HC_DIRECTION) << "the session goes on";
}

}  // namespace
}  // namespace tarsel::sim

namespace tarsel::sim {
namespace {

SimWorld* gWorld = nullptr;
// Puts its first packet on the line, then finds the host gone in a send (answered 0, an empty
// batch) and ends as a finished engine would, without a wait of the serial layer in between.
uint16_t SendsThenFindsTheHostGone(Session& s) {
  CommPutByte(s, 'S');
  CommFlush(s);
  gWorld->Sleep(2000);
  char name[192] = "", path[192] = "";
  GetNextOutgoingFile(s, name, sizeof name, path, sizeof path);
  return name[0] ? 1 : 0;
}

// A host lost in a send, not seen by any pump, is still a lost host: the remote side that got a
// packet is told. (The session ended as if nothing had happened, and the remote side waited.)
TEST(Session, LinkGoneSeenOnlyInASendStillCancels) {
  Rig r;
  gWorld = &r.world;
  r.station.host.protocol = kKermit;
  r.station.host.direction = kDirectionSend;
  r.station.host.BreakAt(1000);
  EngineTable t = TableWith(kKermit, SendsThenFindsTheHostGone, Fail);
  std::string got;
  std::thread peer = SpawnParty(r.world, [&] { got = r.peer.Read(22, 8000); });
  r.station.StartSession(t).join();
  peer.join();
  EXPECT_EQ(got, std::string("S") + std::string(10, '\x18') + std::string(10, '\b') + std::string(1, '\0'));
  EXPECT_EQ(r.line.a().restoreCount, 1);
}

}  // namespace
}  // namespace tarsel::sim

namespace tarsel::sim {
namespace {

// Writes to the line until cancelled, so that the device holds output when the cancel comes.
uint16_t StreamUntilCancel(Session& s) {
  while (!s.cancelRequested) CommPutByte(s, 'x');
  return 0;
}

// The abort sequence reaches the remote side whole, on a device that reports its output queue (a
// UART does; a pty always reads 0): after a quit post, and after the host link broke. A broken
// link is the quit message once, as a quit post is; taken again on every pump it ended the
// sequence's drain at once, and the purge after it threw away 20 of the 21 bytes. A lost host does
// not wait for the remote side's silence.
TEST(Session, AbortSequenceReachesALineThatReportsItsOutputQueue) {
  for (bool breaks : {false, true}) {
    SCOPED_TRACE(breaks ? "host link breaks" : "quit post");
    SimWorld world;
    LineModel slow;
    slow.bytesPerSecond = 960;  // 9600 baud
    SimLine line(world, slow);
    SimStation station(world, line.a());
    ScriptedPeer peer(world, line.b());
    line.a().baudRate = 9600;
    station.host.protocol = kZModem;
    station.host.direction = kDirectionSend;
    if (breaks) station.host.BreakAt(1000);
    else station.host.PostAt(1000, kWmQuit);
    EngineTable t = TableWith(kZModem, StreamUntilCancel, Fail);
    std::string got;
    uint32_t endedAt = 0;
    std::thread p = SpawnParty(world, [&] { got = peer.ReadUntilQuiet(3000, 20000); });
    SpawnParty(world, [&] {
      RunSession(station.session, t);
      endedAt = world.NowMs();
    }).join();
    p.join();
    const std::string abort = std::string(10, '\x18') + std::string(10, '\b') + std::string(1, '\0');
    size_t first = got.find('\x18');
    ASSERT_NE(first, std::string::npos) << "no abort byte reached the peer";
    EXPECT_EQ(Hex(got.substr(first)), Hex(abort)) << got.size() - first << " of 21 abort bytes arrived";
    EXPECT_GT(first, 500u) << "the engine's bytes came first";
    if (breaks) {
      EXPECT_LT(endedAt, 1500u) << "a lost host does not wait for the remote's silence";
    } else {
      EXPECT_GE(endedAt, 3000u) << "the abort sequence waits for two seconds of silence";
    }
  }
}

}  // namespace
}  // namespace tarsel::sim
