// The sender's file time: the status text read, a date shown, and the host applying it to the
// stored file when (and only when) the file is complete.
#include "host/file_times.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "host/host_session.h"

namespace tarsel::host {
namespace {

TEST(FileTimes, OnlyTheExactStatusTextIsATime) {
  struct Case {
    const char* text;
    std::optional<int64_t> time;
  } cases[] = {
      {"filetime: 988885230", 988885230},
      {"filetime: 0", 0},
      {"filetime: -5", -5},
      {"filetime: 5753604000", 5753604000},  // after 2106: no 32-bit cut
      {"filetime: ", std::nullopt},
      {"filetime: 12x", std::nullopt},
      {"filetime:  12", std::nullopt},
      {"filetime: 1234567890123456789", std::nullopt},  // 19 digits: beyond what is read safely
      {"Filetime: 12", std::nullopt},
      {"Timeout", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFileTimeStatus(c.text), c.time);
  }
}

TEST(FileTimes, DateInLocalTime) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatFileDate(988885230), "2001-05-03 10:20:30");
  EXPECT_EQ(FormatFileDate(0), "1970-01-01 00:00:00");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// A scripted receiving server over a socketpair: the order of the events is each engine's.
class TimedReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarsel-ft-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    host.reset();
    if (server >= 0) close(server);
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void Start(bool apply) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server = sv[1];
    HostSessionConfig c;
    c.direction = kDirectionReceive;
    c.protocol = 5;
    c.destDir = dir;
    c.applyFileTimes = apply;
    host = std::make_unique<HostSession>(sv[0], c);
    host->SetEventSink([this](const HostEvent& e) { events.push_back(e); });
  }
  // Sends one frame and waits for the host's reply to it.
  void Ask(uint16_t code, std::vector<uint8_t> payload = {}) {
    HostFrame f;
    f.kind = kFrameSend;
    f.window = 4;
    f.message = RegisteredMessageNumber("TarselTransfer");
    f.wParam = code;
    f.payload = std::move(payload);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeFrame(f, bytes));
    ASSERT_EQ(send(server, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    host->OnReadable();
    HostFrame r;
    while (decoder.Next(r) != FrameDecoder::kFrame) {
      pollfd p{server, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 2000), 1);
      uint8_t buf[4096];
      ssize_t n = recv(server, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      decoder.Feed(buf, static_cast<size_t>(n));
    }
  }
  void Status(const std::string& text) { Ask(kHcStatus, std::vector<uint8_t>(text.begin(), text.end() + 1)); }
  // Announces `name`; the host's path lands in the server's directory, where the file is written.
  void Announce(const std::string& name) {
    std::vector<char> n(1024, '\0'), p(128, '\0');
    std::memcpy(n.data(), name.data(), name.size());
    std::memcpy(p.data(), name.data(), name.size());
    Ask(kHcFileInfo, EncodeFileInfoImage(n.data(), 1024, p.data(), 128, false));
    std::ofstream(dir + "/" + name) << "data";
  }
  int64_t MTime(const std::string& name) {
    struct stat st{};
    EXPECT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
    return st.st_mtime;
  }

  std::string dir;
  int server = -1;
  std::unique_ptr<HostSession> host;
  std::vector<HostEvent> events;
  FrameDecoder decoder;
};

TEST_F(TimedReceive, TheSendersTimeReachesACompleteFileOnly) {
  Start(true);
  // YModem/ZModem order: the time, then the name; the file completes.
  Status("filetime: 988885230");
  Announce("a.bin");
  Ask(kHcFileDone);
  EXPECT_EQ(MTime("a.bin"), 988885230);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, HostEventKind::kFileDone);
  EXPECT_EQ(events.back().text.rfind("dated 2001-05-0", 0), 0u) << events.back().text;
  // A file that failed keeps the time it was written, and its time does not pass to the next file.
  Status("filetime: 988885230");
  Announce("b.bin");
  Ask(kHcFileFailed);
  EXPECT_GT(MTime("b.bin"), 1700000000);
  Announce("c.bin");
  Ask(kHcFileDone);
  EXPECT_GT(MTime("c.bin"), 1700000000);
  // Kermit order: the attributes come after the name, and no outcome per file: the next name settles it.
  Announce("d.bin");
  Status("filetime: 1000000000");
  Announce("e.bin");
  EXPECT_EQ(MTime("d.bin"), 1000000000);
  // The time is a marker: never the status text shown or quoted.
  EXPECT_EQ(host->Totals().lastStatus, "");
  for (const HostEvent& e : events) EXPECT_NE(e.kind, HostEventKind::kStatus) << e.text;
}

TEST_F(TimedReceive, ArrivalTimeKeepsTheFilesOwnTime) {
  Start(false);
  Status("filetime: 988885230");
  Announce("a.bin");
  Ask(kHcFileDone);
  EXPECT_GT(MTime("a.bin"), 1700000000);
  EXPECT_EQ(events.back().text, "");
}

}  // namespace
}  // namespace tarsel::host
