// The serial port layer on a simulated line in virtual time: byte reads, cancel, delays, the
// transmit hold, deadlines and the wrap of the tick count.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness/sim_station.h"
#include "platform/posix_serial.h"
#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"

namespace tarsel::sim {
namespace {

struct Rig {
  explicit Rig(uint32_t startMs = 0, LineModel aToB = {}, LineModel bToA = {})
      : world(startMs), line(world, aToB, bToA) {}
  SimWorld world;
  SimLine line;
  SimStation station{world, line.a()};
  ScriptedPeer peer{world, line.b()};
  Session& s = station.session;

  // Runs fn as the station's party (with the port opened), and the peer script beside it.
  void Run(std::function<void(Session&)> fn, std::function<void()> peerFn = {}) {
    std::thread p;
    if (peerFn) p = SpawnParty(world, peerFn);
    SpawnParty(world, [&] {
      CommOpenPort(s);
      fn(s);
    }).join();
    if (p.joinable()) p.join();
  }
};

TEST(SerialPort, GetByteReturnsUnsignedBytesAndTimesOut) {
  Rig r;
  std::vector<int> got;
  uint32_t timedOutAt = 0;
  r.Run(
      [&](Session& s) {
        for (int i = 0; i < 3; ++i) got.push_back(CommGetByte(s, 1000));
        uint32_t t0 = r.world.NowMs();
        got.push_back(CommGetByte(s, 3000));
        timedOutAt = r.world.NowMs() - t0;
      },
      [&] { r.peer.Send(std::string("\xFF\x00\x80", 3)); });
  EXPECT_EQ(got, (std::vector<int>{255, 0, 128, -1}));
  EXPECT_EQ(timedOutAt, 3000u);
}

// A byte that arrived while nobody read is returned even with Cancel set: on a fresh port, and
// right after a read that took all the device held (that read's wait skipped its first status
// read and went straight to the cancel test).
TEST(SerialPort, CancelEndsTheWaitButAWaitingByteIsStillReturned) {
  for (bool afterDrainingRead : {false, true}) {
    SCOPED_TRACE(afterDrainingRead ? "after a read that emptied the device" : "fresh port");
    Rig r;
    int first = 0, withByte = 0, without = 0;
    uint32_t spent = 0;
    r.Run(
        [&](Session& s) {
          if (afterDrainingRead) first = CommGetByte(s, 1000);
          r.world.Sleep(10);  // the byte arrives meanwhile
          s.cancelRequested = 1;
          withByte = CommGetByte(s, 5000);
          uint32_t t0 = r.world.NowMs();
          without = CommGetByte(s, 5000);
          spent = r.world.NowMs() - t0;
        },
        [&] {
          if (afterDrainingRead) r.peer.Send("1");
          r.peer.Sleep(5);
          r.peer.Send("A");
        });
    if (afterDrainingRead) {
      EXPECT_EQ(first, '1');
    }
    EXPECT_EQ(withByte, 'A');
    EXPECT_EQ(without, -1);
    EXPECT_EQ(spent, 0u);
  }
}

TEST(SerialPort, ZeroTimeoutReadsOnce) {
  Rig r;
  int first = 0, second = 0;
  r.Run(
      [&](Session& s) {
        first = CommGetByte(s, 0);
        r.world.Sleep(5);
        second = CommGetByte(s, 0);
      },
      [&] {
        r.peer.Sleep(1);
        r.peer.Send("Z");
      });
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, 'Z');
}

TEST(SerialPort, DelayRunsItsFullTimeDespiteCancel) {
  Rig r;
  uint32_t spent = 0;
  r.Run([&](Session& s) {
    s.cancelRequested = 1;
    uint32_t t0 = r.world.NowMs();
    DelayMs(s, 1000);
    spent = r.world.NowMs() - t0;
  });
  EXPECT_EQ(spent, 1000u);
}

TEST(SerialPort, DeadlineArithmetic) {
  ManualClock clock;
  Session s;
  s.clock = &clock;
  struct Case {
    uint32_t now, ms, deadline;
  };
  const Case cases[] = {{0, 1000, 1000},
                        {0xFFFFFFFFu - 1000, 1000, 0xFFFFFFFFu},
                        {0xFFFFFFFFu - 999, 1000, 0xFFFFFFFFu},  // within the timeout of the top: capped
                        {0xFFFFFFFFu, 0, 0xFFFFFFFFu},
                        {5, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    clock.Set(c.now);
    EXPECT_EQ(DeadlineAfter(s, c.ms), c.deadline) << c.now << "+" << c.ms;
  }
  clock.Set(999);
  EXPECT_EQ(DeadlinePassed(s, 1000), 0);
  clock.Set(1000);
  EXPECT_EQ(DeadlinePassed(s, 1000), 1);
}

// Waits near the wrap of the 32-bit tick count. 500 ms before it, a deadline is capped at
// 0xFFFFFFFF: a wait then lasts until the count reaches the cap, no longer and no shorter, and
// does not hang when the count wraps to 0; once it has wrapped, waits run their full time again.
TEST(SerialPort, WaitsEndAcrossTheWrapOfTheTickCount) {
  struct Case {
    const char* what;
    uint32_t sleepFirstMs;  // virtual time passed before the wait starts
    bool delay;             // DelayMs, else CommGetByte with nothing arriving
    uint32_t lastsMs;
  };
  const Case cases[] = {
      {"read capped at the top", 0, false, 500},
      {"delay capped at the top", 0, true, 500},
      {"read after the wrap", 600, false, 2000},
      {"delay after the wrap", 600, true, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r(0xFFFFFFFFu - 500);
    int got = 0;
    uint64_t t0 = 0, t1 = 0;
    r.Run([&](Session& s) {
      r.world.Sleep(c.sleepFirstMs);
      t0 = r.world.NowUs();
      if (c.delay) DelayMs(s, 2000);
      else got = CommGetByte(s, 2000);
      t1 = r.world.NowUs();
    });
    EXPECT_EQ(got, c.delay ? 0 : -1);
    EXPECT_GE(t1 - t0, c.lastsMs * 1000u - 1000u);
    EXPECT_LE(t1 - t0, c.lastsMs * 1000u + 1000u);
  }
}

TEST(SerialPort, PutByteHoldsTheWriterAt512QueuedBytes) {
  LineModel slow;
  slow.bytesPerSecond = 960;  // 9600 baud
  Rig r(0, slow);
  r.line.a().baudRate = 9600;
  std::string got;
  uint32_t queuedAt = 0;
  r.Run(
      [&](Session& s) {
        for (int i = 0; i < 2000; ++i) EXPECT_EQ(CommPutByte(s, static_cast<uint16_t>(0x100 | (i & 0xFF))), 1);
        queuedAt = r.world.NowMs();
        CommWaitDrained(s);
      },
      [&] { got = r.peer.Read(2000, 10000); });
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(static_cast<uint8_t>(got[i]), i & 0xFF) << i;
  // The last 512 bytes may wait in the queue; the first 1,488 had to leave the line first.
  EXPECT_NEAR(queuedAt, 1488 * 1000 / 960, 60);
}

// A streaming sender asks after every subpacket whether the receiver has spoken. The port may
// answer from its last look for the rest of a tick, but an answer that came is seen once a tick
// has passed, or once a window's worth of output went out on a line whose clock stands still.
TEST(SerialPort, InputPendingSeesAnAnswerATickOrAWindowOfOutputLater) {
  struct Case {
    const char* name;
    uint32_t tickMs;
    int written;
  } cases[] = {{"a tick later", 1, 0}, {"8 KiB of output later, the tick count standing still", 0, 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ManualClock ticks{1000};
    r.s.clock = &ticks;
    int before = -1, after = -1;
    r.Run(
        [&](Session& s) {
          before = CommInputPending(s);
          r.world.Sleep(10);  // the answer arrives meanwhile
          ticks.Advance(c.tickMs);
          for (int i = 0; i < c.written; ++i) CommPutByte(s, 'x');
          CommFlush(s);
          after = CommInputPending(s);
        },
        [&] {
          r.peer.Sleep(5);
          r.peer.Send("*");
          r.peer.ReadFor(1000);
        });
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 1);
  }
}

TEST(SerialPort, AbortSequenceSwallowsInputUntilTwoSecondsOfSilence) {
  Rig r;
  std::string got;
  uint32_t lastSent = 0;
  r.Run(
      [&](Session& s) {
        s.cancelRequested = 1;
        SendAbortSequence(s);
        EXPECT_EQ(s.cancelRequested, 0);
        EXPECT_EQ(CommGetByte(s, 0), -1) << "input left after the abort sequence";
      },
      [&] {
        got = r.peer.Read(21, 1000);
        for (int i = 0; i < 3; ++i) {
          r.peer.Sleep(1500);
          r.peer.Send("xyz");
        }
        lastSent = r.peer.NowMs();
      });
  EXPECT_EQ(got.size(), 21u);
  EXPECT_GE(r.world.NowMs(), lastSent + 2000);
  EXPECT_LT(r.world.NowMs(), lastSent + 2100);
}

// A peer that never goes quiet (a window of long packets still draining) holds the end of the
// session for a few seconds at most.
TEST(SerialPort, AbortSequenceWaitsForSilenceAFewSecondsAtMost) {
  Rig r;
  uint32_t returnedAt = 0;
  r.Run(
      [&](Session& s) {
        s.cancelRequested = 1;
        SendAbortSequence(s);
        returnedAt = r.world.NowMs();
      },
      [&] {
        r.peer.Read(21, 1000);
        for (int i = 0; i < 200 && r.peer.NowMs() < 20000; ++i) {
          r.peer.Sleep(100);
          r.peer.Send("noise");
        }
      });
  EXPECT_GE(returnedAt, kAbortSilenceLimitMs);
  EXPECT_LT(returnedAt, kAbortSilenceLimitMs + 200);
}

}  // namespace
}  // namespace tarsel::sim

namespace tarsel::sim {
namespace {

TEST(SerialPort, JammedLineCostsOneHoldNotOnePerByte) {
  LineModel stuck;  // the other side never reads: 64 bytes fill its input, 64 more the wire
  stuck.rxCapacity = 64;
  stuck.wireCapacity = 64;
  Rig r(0, stuck);
  int written = 0, refused = 0;
  uint32_t spent = 0;
  r.Run([&](Session& s) {
    uint32_t t0 = r.world.NowMs();
    for (int i = 0; i < 40000; ++i) (CommPutByte(s, 'x') ? written : refused)++;
    spent = r.world.NowMs() - t0;
  });
  EXPECT_EQ(spent, 10000u) << "one 10 s hold, then no more waiting";
  EXPECT_EQ(refused, 40000 - written);
  EXPECT_GT(refused, 0) << "a full queue refuses the byte";
  EXPECT_LE(static_cast<size_t>(written), kTxQueueSize + 128);
}

}  // namespace
}  // namespace tarsel::sim

namespace tarsel::sim {
namespace {

// A wait for the line to drain ends as soon as a cancel comes, also on a line that takes nothing:
// a quit post, or the host link breaking, in the middle of the wait. (It waited out its 10 s
// because the cancel was taken in the turn's pump, just before the turn's wait.)
TEST(SerialPort, WaitDrainedEndsWhenACancelComesOnAJammedLine) {
  for (bool breaks : {false, true}) {
    SCOPED_TRACE(breaks ? "host link breaks" : "quit post");
    LineModel stuck;
    stuck.rxCapacity = 64;
    stuck.wireCapacity = 64;
    Rig r(0, stuck);
    if (breaks) r.station.host.BreakAt(3000);
    else r.station.host.PostAt(3000, kWmQuit);
    uint32_t endedAt = 0;
    r.Run([&](Session& s) {
      for (int i = 0; i < 400; ++i) CommPutByte(s, 'x');  // below the hold: queued, not waited for
      CommWaitDrained(s);
      endedAt = r.world.NowMs();
    });
    EXPECT_EQ(r.station.session.cancelRequested, 1);
    EXPECT_LT(endedAt, 3100u) << "the drain went on " << endedAt - 3000 << " ms after the cancel";
  }
}

}  // namespace
}  // namespace tarsel::sim

namespace tarsel {
namespace {

// A line whose far end has closed (a socket pair: every write fails with EPIPE) refuses writes:
// CommPutByte says so as soon as the refusal is known, instead of queueing 16 KiB as written, and
// the unsendable bytes do not hold the drain for its 10 s.
TEST(SerialPort, RefusedWritesReturnZeroAndDoNotHoldTheDrain) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  close(sv[1]);
  std::unique_ptr<HostTransport> none = NoHostWindow();
  PollWaiter waiter;
  Session s;
  s.host = none.get();
  s.waiter = &waiter;
  s.sessionProtocol = kZModem;
  s.openPort = [&](uint16_t) { return OpenPosixSerial(sv[0]); };
  ASSERT_EQ(CommOpenPort(s), 1);
  std::vector<int> results;
  for (int i = 0; i < 2000; ++i) results.push_back(CommPutByte(s, 'x'));
  auto firstRefusal = std::find(results.begin(), results.end(), 0);
  ASSERT_NE(firstRefusal, results.end()) << "every byte was reported written";
  EXPECT_LE(firstRefusal - results.begin(), static_cast<long>(kTxHoldLimit) + 1) << "refused only once the queue was full";
  EXPECT_EQ(std::count(firstRefusal, results.end(), 1), 0) << "a byte after the refusal was reported written";
  uint64_t t0 = MonotonicNs();
  CommWaitDrained(s);
  EXPECT_LT(MonotonicNs() - t0, 1000000000u) << "the drain waited for bytes that can never leave";
  CommRestorePort(s);
  s.port.device.reset();
  close(sv[0]);
}

// A line that goes away (the pty loses its other end: reads fail with EIO, writes too) stops the
// session as a quit does: every kind of wait ends at once, also once the cancel has been cleared
// (as the abort sequence clears it) and the pauses that a cancel does not end; the host hears why
// once, and again only where the reason is wanted (a failed file, the end).
TEST(SerialPort, AVanishedLineEndsEveryWaitAtOnceAndSaysWhy) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  sim::ScriptedHost host;
  PollWaiter waiter;
  Session s;
  s.host = &host;
  s.waiter = &waiter;
  s.sessionProtocol = kZModem;
  s.openPort = [&](uint16_t) { return OpenPosixSerial(slave); };
  ASSERT_EQ(CommOpenPort(s), 1);
  close(master);
  struct Case {
    const char* what;
    std::function<void()> wait;
  };
  const Case cases[] = {
      {"a read", [&] { EXPECT_EQ(CommGetByte(s, 5000), -1); }},
      {"a read after the cancel was cleared", [&] { EXPECT_EQ(CommGetByte(s, 5000), -1); }},
      {"a pause", [&] { DelayMs(s, 5000); }},
      {"writes and the drain", [&] {
         for (int i = 0; i < 2000; ++i) CommPutByte(s, 'x');
         CommWaitDrained(s);
       }},
      {"the abort sequence", [&] { SendAbortSequence(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.cancelRequested = 0;
    uint64_t t0 = MonotonicNs();
    c.wait();
    EXPECT_LT(MonotonicNs() - t0, 500000000u) << "the wait ran on a line that is gone";
    if (std::string(c.what) != "the abort sequence") {
      EXPECT_EQ(s.cancelRequested, 1) << "the engine is not told to stop";
    }
  }
  std::vector<std::string> texts = host.StatusTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kLineGoneStatus), 1) << "said once, when found";
  ReportStatus(s, "Cancelled");  // what an engine makes of the stop
  ReportFileFailed(s);
  RepeatLineGoneStatus(s);  // the end of the session: the last status is already the line's
  texts = host.StatusTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kLineGoneStatus), 2);
  EXPECT_EQ(texts.back(), kLineGoneStatus) << "the failed file's reason is the line's";
  CommRestorePort(s);
  s.port.device.reset();
  close(slave);
}

}  // namespace
}  // namespace tarsel

namespace tarsel::sim {
namespace {

// A fast stream comes off a tty in pieces of its line discipline's 4,095 bytes: 8,192 bytes are
// read as 4,095 + 4,095 + 2. The 2-byte read ends one burst of reads, not a paced line, so the
// wait for the next bytes goes to poll() instead of sleeping as for bytes trickling in at the
// port's rate (which was up to 50 ms with only the host link watched).
TEST(SerialPort, AFastStreamReadInTtySizedPiecesIsNotTakenForAPacedLine) {
  LineModel fast;  // the peer's direction: unpaced, and at most 4,095 bytes read at a time
  fast.rxCapacity = kTtyReadChunk;
  fast.wireCapacity = 64 * 1024;
  Rig r(0, {}, fast);
  const std::string first(8192, 'a'), second(4096, 'b');
  std::string got;
  uint32_t secondSentAt = 0, lastReadAt = 0;
  r.Run(
      [&](Session& s) {
        got.push_back(static_cast<char>(CommGetByte(s, 1000)));  // the stream has begun
        CommExpectBytes(s, first.size() + second.size() - 1);
        while (got.size() < first.size() + second.size()) {
          int c = CommGetByte(s, 1000);
          if (c < 0) break;
          got.push_back(static_cast<char>(c));
        }
        lastReadAt = r.world.NowMs();
      },
      [&] {
        r.peer.Send(first);
        r.peer.Sleep(5);
        secondSentAt = r.peer.NowMs();
        r.peer.Send(second);
      });
  ASSERT_EQ(got, first + second);
  EXPECT_LE(lastReadAt, secondSentAt + 2) << "the reader slept after the first burst";
}

}  // namespace
}  // namespace tarsel::sim

namespace tarsel::sim {
namespace {

// A paced line whose bytes come in pieces (a driver or a relay hands over ~10 ms of them at a
// time, 921 bytes at 921,600 baud) is read in batches too: the pieces come no faster than the
// port's rate, so a wait that expects kilobytes sleeps for them and reads several pieces at once
// instead of waking for each. The same pieces at a rate the port does not claim (a pty far faster
// than its nominal rate) are waited for by poll(), a read each, and nothing waits longer.
TEST(SerialPort, PiecesOfAPacedLineAreReadInBatches) {
  struct Case {
    const char* name;
    uint32_t portBaud;
    uint64_t minReads, maxReads;
  } cases[] = {{"port at the line's rate", 921600, 10, 32}, {"port at a tenth of it", 92160, 60, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.line.a().baudRate = c.portBaud;
    constexpr size_t kPiece = 921, kPieces = 72;  // 64 KiB in 720 ms
    std::string got;
    uint32_t lastSentAt = 0, doneAt = 0;
    r.Run(
        [&](Session& s) {
          got.push_back(static_cast<char>(CommGetByte(s, 1000)));  // the stream has begun
          while (got.size() < kPiece * kPieces) {
            // Before each wait, as the engines do: 4 KiB, or what is left.
            if (s.port.rxHead == s.port.rxTail) CommExpectBytes(s, std::min<size_t>(4096, kPiece * kPieces - got.size()));
            int b = CommGetByte(s, 1000);
            if (b < 0) break;
            got.push_back(static_cast<char>(b));
          }
          doneAt = r.world.NowMs();
        },
        [&] {
          for (size_t i = 0; i < kPieces; ++i) {
            r.peer.Send(std::string(kPiece, static_cast<char>('a' + i % 26)));
            lastSentAt = r.peer.NowMs();
            r.peer.Sleep(10);
          }
        });
    ASSERT_EQ(got.size(), kPiece * kPieces);
    EXPECT_LE(r.line.a().readsWithData, c.maxReads);
    EXPECT_GE(r.line.a().readsWithData, c.minReads);
    EXPECT_LE(doneAt, lastSentAt + 50) << "the last piece waited longer than a batch";
  }
}

}  // namespace
}  // namespace tarsel::sim
