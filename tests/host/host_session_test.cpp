// The host session driven by a scripted server on the other end of a socketpair.
#include "host/host_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"

namespace tarsel::host {
namespace {

class ScriptedServer : public ::testing::Test {
 protected:
  void Start(HostSessionConfig config) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server = sv[1];
    host = std::make_unique<HostSession>(sv[0], std::move(config));
    host->SetEventSink([this](const HostEvent& e) { events.push_back(e); });
    message = RegisteredMessageNumber("TarselTransfer");
  }
  void TearDown() override {
    host.reset();
    if (server >= 0) close(server);
  }
  void Write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(send(server, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    host->OnReadable();
  }
  void Frame(uint8_t kind, uint16_t code, uint32_t value, std::vector<uint8_t> payload = {}) {
    HostFrame f;
    f.kind = kind;
    f.window = 4;
    f.message = message;
    f.wParam = code;
    f.lParam = value;
    f.payload = std::move(payload);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeFrame(f, bytes));
    Write(bytes);
  }
  // The next frame from the host (bounded wait).
  HostFrame Next() {
    HostFrame f;
    for (;;) {
      if (decoder.Next(f) == FrameDecoder::kFrame) return f;
      pollfd p{server, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) {
        ADD_FAILURE() << "no frame from the host";
        return f;
      }
      uint8_t buf[4096];
      ssize_t n = recv(server, buf, sizeof buf, 0);
      if (n <= 0) {
        ADD_FAILURE() << "link closed";
        return f;
      }
      decoder.Feed(buf, static_cast<size_t>(n));
    }
  }
  uint32_t Ask(uint16_t code, uint32_t value = 0, std::vector<uint8_t> payload = {}) {
    Frame(kFrameSend, code, value, std::move(payload));
    HostFrame r = Next();
    EXPECT_EQ(r.kind, kFrameReply);
    EXPECT_EQ(r.wParam, code);
    lastReply = r.payload;
    return r.lParam;
  }
  // One file-information exchange with buffers of the given sizes; returns the buffers after the copy-back.
  std::pair<std::string, std::string> Exchange(const std::string& name, uint16_t nameCap, uint16_t pathCap,
                                               bool oneBuffer = false) {
    std::vector<char> n(nameCap, '\0'), p(pathCap ? pathCap : 1, '\0');
    std::memcpy(n.data(), name.data(), std::min<size_t>(name.size(), nameCap - 1));
    if (!oneBuffer) std::memcpy(p.data(), n.data(), std::min<size_t>(pathCap, std::strlen(n.data())));
    Ask(HC_FILE_INFO, 0, EncodeFileInfoImage(n.data(), nameCap, p.data(), pathCap, oneBuffer));
    EXPECT_TRUE(CopyBackFileInfoImage(lastReply, n.data(), nameCap, oneBuffer ? n.data() : p.data(), pathCap, oneBuffer));
    return {n.data(), oneBuffer ? n.data() : p.data()};
  }

  int server = -1;
  uint16_t message = 0;
  std::unique_ptr<HostSession> host;
  std::vector<HostEvent> events;
  FrameDecoder decoder;
  std::vector<uint8_t> lastReply;
};

TEST_F(ScriptedServer, AnswersTheQueriesAndRecordsTheirOrder) {
  HostSessionConfig c;
  c.protocol = 6;
  c.direction = kDirectionReceive;
  c.windowMode = 2;
  Start(c);
  EXPECT_EQ(Ask(HC_PROTOCOL), 6u);
  EXPECT_EQ(Ask(HC_PORT), 3u);
  EXPECT_EQ(Ask(HC_WINDOW_MODE), 2u);
  EXPECT_NE(Ask(HC_OWNER_WINDOW), 0u);
  EXPECT_EQ(Ask(HC_DIRECTION), 2u);
  EXPECT_EQ(Ask(11), 0u);  // an unknown code is answered 0
  EXPECT_EQ(host->Queries(), (std::vector<uint16_t>{HC_PROTOCOL, HC_PORT, HC_WINDOW_MODE, HC_OWNER_WINDOW, HC_DIRECTION}));
  // A send with another message number is answered 0 too, and is no query.
  HostFrame f;
  f.kind = kFrameSend;
  f.message = 0x0401;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(EncodeFrame(f, bytes));
  Write(bytes);
  HostFrame r = Next();
  EXPECT_EQ(r.kind, kFrameReply);
  EXPECT_EQ(r.lParam, 0u);
  EXPECT_EQ(host->Queries().size(), 5u);
}

TEST_F(ScriptedServer, SendSideHandsOutTheFilesInOrderThenEmptyBuffers) {
  HostSessionConfig c;
  c.direction = kDirectionSend;
  c.sendFiles = {"dir/one.bin", "two.txt", std::string(200, 'x')};
  Start(c);
  EXPECT_EQ(Exchange("", 192, 192), (std::pair<std::string, std::string>{"one.bin", "dir/one.bin"}));
  EXPECT_EQ(Exchange("", 192, 192), (std::pair<std::string, std::string>{"two.txt", "two.txt"}));
  // The 200-byte path does not fit the 192-byte buffer: skipped as failed, not cut into another name.
  EXPECT_EQ(Exchange("", 192, 192), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(Exchange("", 192, 192), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(host->Totals().filesFailed, 1u);
}

TEST_F(ScriptedServer, ReceiveSideSanitisesAndAppliesThePolicy) {
  sim::TempDir tmp;
  const std::string dir = tmp.path;
  sim::WriteFile(tmp / "report.txt", "old");
  HostSessionConfig c;
  c.direction = kDirectionReceive;
  c.destDir = dir;
  Start(c);
  // The name buffer is the 1,024-byte receive buffer; only the 128-byte path is rewritten.
  auto [name, path] = Exchange("report.txt", 1024, 128);
  EXPECT_EQ(name, "report.txt");
  EXPECT_EQ(path, "report.txt.1");
  std::tie(name, path) = Exchange(std::string("new\x01name"), 1024, 128);
  EXPECT_EQ(path, "new_name");
  // One buffer (B+): the path wins, within the one capacity.
  std::tie(name, path) = Exchange("report.txt", 64, 0, /*oneBuffer=*/true);
  EXPECT_EQ(name, "report.txt.1");
}

TEST_F(ScriptedServer, TracksStatusMarkersFilesAndCompletion) {
  HostSessionConfig c;
  c.direction = kDirectionSend;
  c.sendFiles = {"a", "b"};
  Start(c);
  auto text = [](const char* t) { return std::vector<uint8_t>(t, t + std::strlen(t) + 1); };
  Exchange("", 192, 192);
  Ask(HC_STATUS, 0, text("cpsStart"));
  Ask(HC_TOTAL_SIZE, 1000);
  Ask(HC_BYTES_DONE, 512);
  Ask(HC_STATUS, 0, text("errorCount++"));
  Ask(HC_STATUS, 0, text("Timeout"));
  Ask(HC_BYTES_DONE, 1000);
  Ask(HC_FILE_DONE);
  Exchange("", 192, 192);
  // An XModem sender that cannot open a file reports it failed, then done: one failed file.
  Ask(HC_FILE_FAILED);
  Ask(HC_FILE_DONE);
  Frame(kFramePost, HC_SESSION_FAILED, 0);
  const SessionTotals& t = host->Totals();
  EXPECT_EQ(t.filesOk, 1u);
  EXPECT_EQ(t.filesFailed, 1u);
  EXPECT_EQ(t.bytes, 1000u);
  EXPECT_EQ(t.errors, 1u);
  EXPECT_EQ(t.lastStatus, "Timeout");
  EXPECT_EQ(host->CompletionCode(), HC_SESSION_FAILED);
  int clocks = 0, statuses = 0;
  for (const HostEvent& e : events) {
    clocks += e.kind == HostEventKind::kClockStart;
    statuses += e.kind == HostEventKind::kStatus;
  }
  EXPECT_EQ(clocks, 1);
  EXPECT_EQ(statuses, 1);  // the markers are not status texts to show
  close(server);
  server = -1;
  host->OnReadable();
  EXPECT_TRUE(host->Over());
}

// A ZModem sender reports nothing for a file the receiver skipped at its header, while it reports
// the start position of every file it sends: the skipped one counts as failed, the empty one as ok.
TEST_F(ScriptedServer, AZModemFileSkippedAtItsHeaderIsNotCountedAsSent) {
  HostSessionConfig c;
  c.protocol = 5;
  c.direction = kDirectionSend;
  c.sendFiles = {"skipped.bin", "empty.bin", "last.bin"};
  Start(c);
  Exchange("", 192, 192);
  Ask(HC_TOTAL_SIZE, 3000);  // then ZFILE, answered by ZSKIP: no progress
  Exchange("", 192, 192);
  Ask(HC_TOTAL_SIZE, 0);
  Ask(HC_BYTES_DONE, 0);  // ZRPOS 0 of an empty file
  Exchange("", 192, 192);
  Ask(HC_TOTAL_SIZE, 10);
  Frame(kFramePost, HC_SESSION_OK, 0);  // the last one skipped too, then the batch ended
  // The receiver's choice, as rz -p skips an existing file: skipped, not failed.
  EXPECT_EQ(host->Totals().filesOk, 1u);
  EXPECT_EQ(host->Totals().filesFailed, 0u);
  EXPECT_EQ(host->Totals().filesSkipped, 2u);
  int skipped = 0;
  for (const HostEvent& e : events) skipped += e.kind == HostEventKind::kFileFailed && e.skipped && e.text == "by the receiver";
  EXPECT_EQ(skipped, 2);
}

// What the summary counts of each file, by how it ended: a file our --existing refuse skipped
// (not a failure, whatever the engine reports for it), a resume (only what came after the
// existing length moved), a ZModem send resumed by the receiver (its first report is the start),
// and a server that vanished with a file in flight (that file failed, its bytes are partial).
TEST_F(ScriptedServer, WhatEachFileCountsFor) {
  sim::TempDir d;
  sim::WriteFile(d / "have.bin", "old");
  sim::WriteFile(d / "part.bin", std::string(1000, 'p'));
  {
    SCOPED_TRACE("refused by our policy");
    HostSessionConfig c;
    c.protocol = kZModem;
    c.direction = kDirectionReceive;
    c.destDir = d.path;
    c.existing = ExistingPolicy::kRefuse;
    Start(c);
    EXPECT_EQ(Exchange("have.bin", 1024, 128).second, "");
    Ask(HC_FILE_FAILED);  // the engine cannot create it and says so
    Exchange("new.bin", 1024, 128);
    Ask(HC_BYTES_DONE, 500);
    Ask(HC_FILE_DONE);
    Frame(kFramePost, HC_SESSION_OK, 0);
    EXPECT_EQ(host->Totals().filesOk, 1u);
    EXPECT_EQ(host->Totals().filesFailed, 0u);
    EXPECT_EQ(host->Totals().filesSkipped, 1u);
    ASSERT_GE(events.size(), 2u);
    bool sawSkip = false;
    for (const HostEvent& e : events) sawSkip |= e.kind == HostEventKind::kFileFailed && e.skipped;
    EXPECT_TRUE(sawSkip);
    TearDown();
    events.clear();
  }
  {
    SCOPED_TRACE("receive resumed");
    HostSessionConfig c;
    c.protocol = kZModem;
    c.direction = kDirectionReceive;
    c.destDir = d.path;
    c.existing = ExistingPolicy::kResume;
    Start(c);
    EXPECT_EQ(Exchange("part.bin", 1024, 128).second, "part.bin");
    Ask(HC_BYTES_DONE, 1800);
    Ask(HC_FILE_DONE);
    EXPECT_EQ(host->Totals().bytes, 800u);
    TearDown();
  }
  {
    SCOPED_TRACE("send resumed by the receiver");
    HostSessionConfig c;
    c.protocol = kZModem;
    c.direction = kDirectionSend;
    c.sendFiles = {"/etc/hostname"};
    Start(c);
    Exchange("", 192, 192);
    Ask(HC_BYTES_DONE, 4096);  // ZRPOS 4096
    Ask(HC_BYTES_DONE, 6000);
    Ask(HC_FILE_DONE);
    EXPECT_EQ(host->Totals().bytes, 6000u - 4096u);
    TearDown();
  }
  {
    SCOPED_TRACE("the server vanished");
    HostSessionConfig c;
    c.protocol = kZModem;
    c.direction = kDirectionReceive;
    c.destDir = d.path;
    Start(c);
    Exchange("cut.bin", 1024, 128);
    Ask(HC_BYTES_DONE, 700);
    close(server);
    server = -1;
    host->OnReadable();
    EXPECT_TRUE(host->Over());
    EXPECT_EQ(host->Totals().filesFailed, 1u);
    EXPECT_EQ(host->Totals().partialBytes, 700u);
    EXPECT_EQ(host->Totals().lastFailedPath, "cut.bin");
  }
}

// Only the base name goes on the wire: a path longer than the server's buffer is handed over as
// a short stand-in that opens the same file and ends in the same name; files the batch never came
// to are named as not sent.
TEST_F(ScriptedServer, ALongSendPathGoesAsAShortStandIn) {
  sim::TempDir d;
  std::string dir = d.path;
  while (dir.size() < 220) {
    dir += "/" + std::string(60, 'x');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  const std::string path = dir + "/report.bin";
  sim::WriteFile(path, "the long way round");
  HostSessionConfig c;
  c.protocol = kZModem;
  c.direction = kDirectionSend;
  c.sendFiles = {path, "/etc/hostname", "/etc/passwd"};
  Start(c);
  auto [name, given] = Exchange("", 192, 192);
  EXPECT_EQ(name, "report.bin");
  ASSERT_LE(given.size(), 191u);
  EXPECT_EQ(given.substr(given.size() - std::strlen("/report.bin")), "/report.bin");
  EXPECT_EQ(sim::ReadFile(given), "the long way round");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().path, path) << "the user sees the path given";
  // The session stops after the first file: the other two never went.
  Ask(HC_BYTES_DONE, 0);
  Ask(HC_FILE_FAILED);
  Frame(kFramePost, HC_SESSION_FAILED, 0);
  EXPECT_EQ(host->NotSent(), (std::vector<std::string>{"/etc/hostname", "/etc/passwd"}));
  host.reset();
  EXPECT_NE(access(given.c_str(), F_OK), 0) << "the stand-in is removed with the session";
}

TEST_F(ScriptedServer, PostsQuitAndReportsEnable) {
  Start(HostSessionConfig{});
  host->PostQuit();
  HostFrame f = Next();
  EXPECT_EQ(f.kind, kFramePost);
  EXPECT_EQ(f.message, kWmQuit);
  HostFrame en;
  en.kind = kFramePost;
  en.window = kDefaultOwnerWindow;
  en.message = kWmEnable;
  en.wParam = 0;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(EncodeFrame(en, bytes));
  Write(bytes);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, HostEventKind::kEnable);
  EXPECT_EQ(events.back().value, kDefaultOwnerWindow);
  EXPECT_EQ(events.back().code, 0);
}

TEST_F(ScriptedServer, BadFramesBreakTheLink) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"length over 64 KiB", {0x01, 0x00, 0x01, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"length below the header", {0x04, 0, 0, 0, 1, 0, 0, 0}},
      {"bad kind", {12, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"nonzero pad byte", {12, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a reply from the server", {12, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    Start(HostSessionConfig{});
    Write(c.bytes);
    EXPECT_TRUE(host->Over());
    EXPECT_EQ(host->Fd(), -1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, HostEventKind::kLinkClosed);
    close(server);
    server = -1;
  }
}

TEST_F(ScriptedServer, AMalformedImageIsAnsweredWithoutOne) {
  Start(HostSessionConfig{});
  std::vector<uint8_t> bad = {0x01, 0x02, 0x34, 0x12};  // too short for the record
  Ask(HC_FILE_INFO, 0, bad);
  EXPECT_TRUE(lastReply.empty());  // the server then keeps its buffers
  EXPECT_FALSE(host->Over());
}

}  // namespace
}  // namespace tarsel::host
