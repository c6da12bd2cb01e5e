// A server whose host goes away mid-transfer (the link closed, or the host process killed), and a
// host that sends malformed or oversized frames: the real tarsel-xfer over ptys.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"
#include "cancel_harness.h"
#include "platform/host_wire.h"

namespace tarsel::e2e {
namespace {

void RunLostHost(StopBy by, uint32_t seedOffset) {
  const uint32_t seed = BaseSeed() + seedOffset;
  std::printf("seed base %u (set TARSEL_CANCEL_SEED to repeat)\n", seed - seedOffset);
  std::vector<CancelCase> cases;
  for (uint16_t p = 0; p < 8; ++p)
    for (bool sends : {true, false}) cases.push_back({p, sends, by, seed + p * 2u + (sends ? 0u : 1u)});
  std::vector<CancelReport> reports = RunAllStopped(cases, CancelOptions{});
  double worst = 0;
  for (const CancelReport& r : reports) {
    std::printf("  %s\n", r.Describe().c_str());
    SCOPED_TRACE(r.Describe());
    EXPECT_EQ(r.notes, "");
    EXPECT_EQ(r.leftovers, "");
    EXPECT_TRUE(r.stopped) << "the session ended before the moment: no lost host was tested";
    ASSERT_TRUE(r.serverExited);
    EXPECT_TRUE(WIFEXITED(r.serverStatus) && WEXITSTATUS(r.serverStatus) == 0) << "status " << r.serverStatus;
    EXPECT_EQ(r.abortCount, 1) << "the remote side was not told (once)";
    EXPECT_TRUE(r.endsWithAbort);
    EXPECT_TRUE(r.termiosSame) << "the line's settings were not put back exactly";
    // docs/host-link.md: at once while the line takes the server's bytes (0.5 s; measured about
    // 0.1 s), with margin for a loaded machine.
    EXPECT_GE(r.stopToExitMs, 0);
    EXPECT_LE(r.stopToExitMs, 500 + 2500);
    worst = std::max(worst, r.stopToExitMs);
  }
  std::printf("longest time from the lost host to the server's exit: %.0f ms\n", worst);
}

TEST(LostHost, LinkClosedMidTransfer) { RunLostHost(StopBy::kLinkClosed, 200); }

// A host that has stopped answering (alive, its end of the link no longer read) when SIGTERM
// comes, with its owner window disabled (mode 2): the message pump takes the signal, and the waits
// for the host that follow (the file's outcome, the owner window asked for again at the end) each
// give it 2 s. The session then ends as for a lost host, with the line told and put back.
TEST(LostHost, HostNotAnsweringWhenSigtermComes) {
  const uint32_t seed = BaseSeed() + 500;
  std::printf("seed base %u (set TARSEL_CANCEL_SEED to repeat)\n", seed - 500);
  std::vector<CancelCase> cases;
  for (uint16_t p = 0; p < 8; ++p)
    for (bool sends : {true, false}) cases.push_back({p, sends, StopBy::kSigtermHostSilent, seed + p * 2u + (sends ? 0u : 1u)});
  CancelOptions o;
  o.windowMode = 2;
  for (const CancelReport& r : RunAllStopped(cases, o)) {
    std::printf("  %s\n", r.Describe().c_str());
    SCOPED_TRACE(r.Describe());
    EXPECT_EQ(r.notes, "");
    EXPECT_EQ(r.leftovers, "") << "the server waited for the host past its grace";
    EXPECT_TRUE(r.stopped);
    ASSERT_TRUE(r.serverExited);
    EXPECT_TRUE(WIFEXITED(r.serverStatus) && WEXITSTATUS(r.serverStatus) == 0) << "status " << r.serverStatus;
    EXPECT_EQ(r.abortCount, 1) << "the remote side was not told (once)";
    EXPECT_TRUE(r.endsWithAbort);
    EXPECT_TRUE(r.termiosSame) << "the line's settings were not put back exactly";
    // The 2 s grace, then the abort sequence without the wait for silence; margin for a loaded machine.
    EXPECT_LE(r.stopToExitMs, 2000 + 500 + 2500);
  }
}
TEST(LostHost, HostKilledMidTransfer) { RunLostHost(StopBy::kHostKilled, 300); }

}  // namespace
}  // namespace tarsel::e2e

namespace tarsel::e2e {
namespace {

// ---- A hostile host -----------------------------------------------------------------------------

// A frame with every field as given, the length field included (it need not match).
std::string RawFrame(uint32_t length, uint8_t kind, uint8_t zero, uint16_t message, uint16_t wParam, uint32_t lParam,
                     const std::string& payload, uint16_t window = 4) {
  std::string f(16, '\0');
  auto* p = reinterpret_cast<uint8_t*>(f.data());
  PutU32Le(p, length);
  p[4] = kind;
  p[5] = zero;
  PutU16Le(p + 6, window);
  PutU16Le(p + 8, message);
  PutU16Le(p + 10, wParam);
  PutU32Le(p + 12, lParam);
  return f + payload;
}
std::string Frame(uint8_t kind, uint16_t message, uint16_t wParam, uint32_t lParam, const std::string& payload = "") {
  return RawFrame(static_cast<uint32_t>(12 + payload.size()), kind, 0, message, wParam, lParam, payload);
}
// A file-information image: the record, the two capacities as given, then `buffers`.
std::string Image(uint16_t nameOffset, uint16_t pathOffset, uint16_t nameCap, uint16_t pathCap, const std::string& buffers) {
  std::string h(16, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  PutU16Le(p, kFileInfoId1);
  PutU16Le(p + 2, kFileInfoId2);
  PutU16Le(p + 4, nameOffset);
  PutU16Le(p + 8, pathOffset);
  PutU16Le(p + 12, nameCap);
  PutU16Le(p + 14, pathCap);
  return h + buffers;
}

const uint16_t kMsg = RegisteredMessageNumber(kTransferMessageName);

enum class When {
  kInsteadOfReply,  // in place of the reply to the send
  kAfterReply,      // unasked, right after the reply
  kDuringAbort,     // the reply, a quit post, then the bytes while the server swallows the line
};

struct HostileCase {
  const char* name;
  uint16_t code;        // the send (host code) the bytes belong to
  int nth;              // its occurrence, from 1
  When when;
  std::string bytes;    // for a reply: `%REPLY%` is not used; the bytes are sent as they are
  bool breaksLink;      // the server must take the link as gone (no completion code then)
  int aborts;           // abort sequences expected on the line
  uint16_t completion;  // expected when the link holds: 5, or 13 (also after the quit)
  bool quitAfter = false;   // the host posts a quit 300 ms after the bytes
  bool closeAfter = false;  // the host closes the link right after the bytes
};

// Serves the real server as a host would, except for the one hostile moment: XModem CRC, sending
// one file, with a scripted receiver on the line ('C', then an ACK for every block).
struct HostileRun {
  bool exited = false;
  int status = -1;
  bool termiosSame = false;
  int aborts = 0;
  uint16_t completion = 0;
  bool hostileSent = false;
  double exitAfterMs = -1;  // from the hostile bytes (or from the quit that followed them)
};

HostileRun RunHostile(const HostileCase& c, const std::string& file) {
  HostileRun out;
  Pty pty;
  if (!pty.Open()) return out;
  termios before = CookedQuietLine(pty.slave);
  host::LaunchOptions lo;
  lo.serverPath = XferBin();
  lo.lineFd = pty.slave;
  host::LaunchedServer ls;
  std::string error;
  if (!host::LaunchServer(lo, ls, error)) return out;
  cancel_detail::Proc server;
  server.Watch(ls.pid);
  int link = ls.linkFd;
  fcntl(link, F_SETFL, fcntl(link, F_GETFL) | O_NONBLOCK);
  FrameDecoder decoder;
  std::string toServer;  // queued for the link
  std::string line;      // what the server wrote on the line
  size_t acked = 0;      // line bytes answered with an ACK so far
  bool receiverStarted = false;
  uint64_t lastStartNs = 0;
  bool quitSeen = false;  // a quit was posted: the receiver stops asking (it would see the abort)
  std::map<uint16_t, int> seen;
  uint64_t hostileNs = 0, quitNs = 0, pendingHostileNs = 0;
  bool quitPosted = false;
  const uint64_t deadline = host::MonotonicNs() + 30000000000ull;
  auto answer = [](const HostFrame& f) -> std::string {
    switch (f.wParam) {
      case HC_PROTOCOL: return Frame(kFrameReply, f.message, f.wParam, 1);
      case HC_PORT: return Frame(kFrameReply, f.message, f.wParam, host::kServerLineFd);
      case HC_DIRECTION: return Frame(kFrameReply, f.message, f.wParam, kDirectionSend);
      case HC_OWNER_WINDOW: return Frame(kFrameReply, f.message, f.wParam, host::kDefaultOwnerWindow);
      default: return Frame(kFrameReply, f.message, f.wParam, 0);
    }
  };
  int fileInfos = 0;
  while (host::MonotonicNs() < deadline) {
    server.Check();
    if (server.exited) break;
    uint64_t now = host::MonotonicNs();
    // The sender clears its input before it listens: the start character is repeated, as a
    // receiver does, until the first block comes.
    if (receiverStarted && !quitSeen && line.find('\x01') == std::string::npos &&
        now >= lastStartNs + 1000000000ull) {
      [[maybe_unused]] ssize_t w = write(pty.master, "C", 1);
      lastStartNs = now;
    }
    if (pendingHostileNs && now >= pendingHostileNs) {
      toServer += c.bytes;
      pendingHostileNs = 0;
      hostileNs = now;
      out.hostileSent = true;
    }
    // A link that survived the hostile bytes is ended with a quit, a little later.
    if (out.hostileSent && c.quitAfter && !quitPosted && now > hostileNs + 300000000ull && link >= 0) {
      toServer += Frame(kFramePost, kWmQuit, 0, 0);
      quitPosted = quitSeen = true;
      quitNs = now;
    }
    while (link >= 0 && !toServer.empty()) {
      ssize_t w = send(link, toServer.data(), toServer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) toServer.erase(0, static_cast<size_t>(w));
      else break;
    }
    if (link >= 0 && toServer.empty() && out.hostileSent && c.closeAfter) {
      close(link);
      link = -1;
    }
    pollfd fds[3] = {{link, static_cast<short>(POLLIN | (toServer.empty() ? 0 : POLLOUT)), 0},
                     {pty.master, POLLIN, 0},
                     {server.pidfd, POLLIN, 0}};
    int wait = pendingHostileNs ? static_cast<int>((pendingHostileNs - std::min(pendingHostileNs, now)) / 1000000) + 1 : 200;
    poll(fds, 3, wait);
    if (fds[1].revents & POLLIN) {
      char buf[1024];
      ssize_t n = read(pty.master, buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<size_t>(n));
      // The scripted receiver: an ACK for every 133-byte CRC block, then for the EOT.
      while (receiverStarted && line.size() >= acked + 133 && line[acked] == '\x01') {
        acked += 133;
        [[maybe_unused]] ssize_t w = write(pty.master, "\x06", 1);
      }
      if (receiverStarted && line.size() > acked && line[acked] == '\x04') {
        acked += 1;
        [[maybe_unused]] ssize_t w = write(pty.master, "\x06", 1);
      }
    }
    if (link < 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    uint8_t buf[4096];
    ssize_t n = recv(link, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      close(link);
      link = -1;
      continue;
    }
    decoder.Feed(buf, static_cast<size_t>(n));
    HostFrame f;
    while (decoder.Next(f) == FrameDecoder::kFrame) {
      if (f.kind == kFramePost) {
        if (f.message == kMsg && (f.wParam == HC_SESSION_OK || f.wParam == HC_SESSION_FAILED)) out.completion = f.wParam;
        continue;
      }
      int nth = ++seen[f.wParam];
      std::string reply = answer(f);
      if (f.wParam == HC_FILE_INFO && ++fileInfos == 1) {
        // The first file: the real one, written into the image the server sent.
        std::vector<uint8_t> image = f.payload;
        std::string name = "data.bin";
        EXPECT_TRUE(RewriteFileInfoImage(image, &name, &file));
        reply = Frame(kFrameReply, f.message, f.wParam, 0, std::string(image.begin(), image.end()));
      }
      const bool hit = !out.hostileSent && !pendingHostileNs && f.wParam == c.code && nth == c.nth;
      if (hit && c.when == When::kInsteadOfReply) {
        toServer += c.bytes;
        out.hostileSent = true;
        hostileNs = host::MonotonicNs();
      } else {
        toServer += reply;
        if (hit && c.when == When::kAfterReply) {
          toServer += c.bytes;
          out.hostileSent = true;
          hostileNs = host::MonotonicNs();
        }
        if (hit && c.when == When::kDuringAbort) {
          toServer += Frame(kFramePost, kWmQuit, 0, 0);
          quitSeen = true;
          pendingHostileNs = host::MonotonicNs() + 500000000ull;  // inside the 2 s of silence
        }
      }
      if (f.wParam == HC_FILE_INFO && fileInfos == 1) receiverStarted = true;
    }
  }
  server.Check();
  if (!server.exited) server.Kill();
  else out.exited = true;
  out.status = server.status;
  uint64_t from = quitNs ? quitNs : hostileNs;
  if (out.exited && from) out.exitAfterMs = (static_cast<double>(server.exitNs) - static_cast<double>(from)) / 1e6;
  line += sim::ReadUntilNone(pty.master);
  out.aborts = CountOf(line, AbortSequence());
  termios after{};
  out.termiosSame = tcgetattr(pty.slave, &after) == 0 && std::memcmp(&before, &after, sizeof before) == 0;
  if (link >= 0) close(link);
  return out;
}

// Malformed and oversized frames at different moments of a session: before the line is set up,
// in the file exchange, mid-transfer, and during the abort sequence. The server never crashes (run
// it under ASan with TARSEL_XFER_BIN to see every write), takes a malformed link as a lost host,
// and puts the line back.
TEST(HostileHost, MalformedAndOversizedFramesAtEveryMoment) {
  // The server's stdin is ours: a port answer of 0 (what a broken link answers) must not reach a
  // terminal.
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  close(null);
  sim::TempDir tmp;
  const std::string file = tmp / "data.bin";
  sim::WriteFile(file, std::string(3000, 'x'));

  const std::string big(kMaxFrameBody - 12, '\xFF');
  const HostileCase cases[] = {
      // Malformed frames in place of a reply: the send answers 0 and the link is gone, which
      // cancels the session. Before the port answer the line is not the server's (0 is its
      // stdin): nothing reaches the line then.
      {"length below the header, at the protocol query", HC_PROTOCOL, 1, When::kInsteadOfReply,
       RawFrame(4, kFrameReply, 0, kMsg, HC_PROTOCOL, 1, ""), true, 0, 0},
      {"kind 0, at the port query", HC_PORT, 1, When::kInsteadOfReply, RawFrame(12, 0, 0, kMsg, HC_PORT, 3, ""), true, 0, 0},
      {"nonzero pad byte, at the direction query", HC_DIRECTION, 1, When::kInsteadOfReply,
       RawFrame(12, kFrameReply, 7, kMsg, HC_DIRECTION, 1, ""), true, 1, 0},
      {"length over 64 KiB, at the file exchange", HC_FILE_INFO, 1, When::kInsteadOfReply,
       RawFrame(kMaxFrameBody + 1, kFrameReply, 0, kMsg, HC_FILE_INFO, 0, std::string(kMaxFrameBody - 11, 'A')), true, 1, 0},
      {"length 0xFFFFFFFF mid-transfer", HC_BYTES_DONE, 2, When::kInsteadOfReply,
       RawFrame(0xFFFFFFFFu, kFrameReply, 0, kMsg, HC_BYTES_DONE, 0, "abc"), true, 1, 0},
      {"half a frame, then the link closes, mid-transfer", HC_BYTES_DONE, 2, When::kInsteadOfReply,
       RawFrame(100, kFrameReply, 0, kMsg, HC_BYTES_DONE, 0, "abc"), true, 1, 0, false, true},
      // Unasked frames while the engine runs.
      {"a send from the host, mid-transfer", HC_BYTES_DONE, 1, When::kAfterReply, Frame(kFrameSend, kMsg, 4, 0), true, 1, 0},
      {"a stray reply, mid-transfer", HC_BYTES_DONE, 1, When::kAfterReply, Frame(kFrameReply, kMsg, 7, 0), true, 1, 0},
      {"kind 4, mid-transfer", HC_BYTES_DONE, 1, When::kAfterReply, RawFrame(12, 4, 0, kMsg, 0, 0, ""), true, 1, 0},
      {"an oversized frame mid-transfer", HC_BYTES_DONE, 1, When::kAfterReply,
       RawFrame(0x7FFFFFFFu, kFramePost, 0, kMsg, 0, 0, big), true, 1, 0},
      {"300 posts of an unknown message and a 64 KiB post", HC_BYTES_DONE, 1, When::kAfterReply,
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += Frame(kFramePost, 0x0400, 1, 2, "junk");
         return s + Frame(kFramePost, 0x0401, 0, 0, std::string(kMaxFrameBody - 12, 'P'));
       }(), false, 1, HC_SESSION_FAILED, true},
      // File-information replies that lie about the image: a malformed one leaves the emptied
      // buffers as they were, which ends the batch (5); one without NULs is cut within the
      // capacities, and that path does not open (an XModem sender then reports the file failed and
      // done, and goes on: 5).
      {"image claiming 65000-byte buffers", HC_FILE_INFO, 1, When::kInsteadOfReply,
       Frame(kFrameReply, kMsg, HC_FILE_INFO, 0, Image(16, 16 + 30000, 30000, 35000, std::string(65000 - 16 - 12, 'N'))), false, 0, HC_SESSION_OK},
      {"image cut after its record", HC_FILE_INFO, 1, When::kInsteadOfReply,
       Frame(kFrameReply, kMsg, HC_FILE_INFO, 0, Image(16, 208, 192, 192, "").substr(0, 10)), false, 0, HC_SESSION_OK},
      {"image with offsets past its end", HC_FILE_INFO, 1, When::kInsteadOfReply,
       Frame(kFrameReply, kMsg, HC_FILE_INFO, 0, Image(60000, 61000, 192, 192, std::string(384, 'O'))), false, 0, HC_SESSION_OK},
      {"image with no NUL in either buffer", HC_FILE_INFO, 1, When::kInsteadOfReply,
       Frame(kFrameReply, kMsg, HC_FILE_INFO, 0, Image(16, 208, 192, 192, std::string(384, 'Z'))), false, 0, HC_SESSION_OK},
      {"a 64 KiB reply payload of 0xFF", HC_FILE_INFO, 1, When::kInsteadOfReply,
       Frame(kFrameReply, kMsg, HC_FILE_INFO, 0, big), false, 0, HC_SESSION_OK},
      // During the abort sequence: the server is swallowing the line after a quit.
      {"malformed frame during the abort sequence", HC_BYTES_DONE, 1, When::kDuringAbort,
       RawFrame(3, kFrameReply, 0, kMsg, 0, 0, ""), true, 1, 0},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRun r = RunHostile(c, file);
    std::printf("  %-60s exit %d after %.0f ms, aborts %d, completion %u, termios %s\n", c.name, r.status, r.exitAfterMs,
                r.aborts, r.completion, r.termiosSame ? "same" : "CHANGED");
    EXPECT_TRUE(r.hostileSent) << "the moment never came";
    ASSERT_TRUE(r.exited) << "the server did not end";
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
    EXPECT_TRUE(r.termiosSame);
    EXPECT_EQ(r.aborts, c.aborts);
    // A broken link is a lost host (docs/host-link.md: within 0.5 s while the line moves); a quit costs the 2 s of silence.
    EXPECT_LE(r.exitAfterMs, c.breaksLink ? 6000 : 8000);
    EXPECT_EQ(r.completion, c.breaksLink ? 0 : c.completion);
  }
}

}  // namespace
}  // namespace tarsel::e2e

namespace tarsel::e2e {
namespace {

// The line has stopped taking bytes (the cable's far end is no longer read) when the host goes:
// a write that waits for room holds the server for up to 10 s, and nothing after it waits again
// (the drain of the abort sequence slept out another 10 s).
TEST(LostHost, JammedLineHoldsTheServerForAtMostTheWriteWait) {
  std::vector<CancelCase> cases;
  uint32_t seed = BaseSeed() + 600;
  for (uint16_t p : {4, 5})
    for (StopBy by : {StopBy::kLinkClosed, StopBy::kHostKilled}) cases.push_back({p, true, by, seed++});
  CancelOptions o;
  o.fileSize = 256 * 1024;  // more than the cable's buffers and the pty hold
  o.pacingOff = true;
  o.momentSpan = 3000;
  o.jamLeadMs = 1500;
  for (const CancelReport& r : RunAllStopped(cases, o)) {
    std::printf("  %s\n", r.Describe().c_str());
    SCOPED_TRACE(r.Describe());
    EXPECT_EQ(r.notes, "");
    EXPECT_EQ(r.leftovers, "");
    EXPECT_TRUE(r.stopped);
    ASSERT_TRUE(r.serverExited);
    EXPECT_TRUE(WIFEXITED(r.serverStatus) && WEXITSTATUS(r.serverStatus) == 0) << "status " << r.serverStatus;
    EXPECT_LE(r.abortCount, 1);
    EXPECT_TRUE(r.termiosSame);
    EXPECT_LE(r.stopToExitMs, 10500 + 2500) << "docs/host-link.md: within 10.5 s on a line that takes nothing";
  }
}

}  // namespace
}  // namespace tarsel::e2e
