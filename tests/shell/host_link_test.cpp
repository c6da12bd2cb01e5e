// The host link operations: name reduction, generated names, the file-information exchange and
// the window titles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "harness/scripted_host.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "platform/host_wire.h"
#include "shell/host_link.h"

namespace tarsel::sim {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh directory, so generated names start from UNTITLED.000.
class HostLink : public testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path);
    s.host = &host;
    s.sessionProtocol = 5;
    s.window.exists = true;
  }
  void TearDown() override { fs::current_path(old_); }
  TempDir dir_;
  fs::path old_;
  ScriptedHost host;
  Session s;
};

TEST_F(HostLink, AnnouncedNamesAreReducedToTheirLastComponent) {
  struct Case {
    const char* announced;
    const char* stored;
  };
  const Case cases[] = {{"C:\\DATA\\..\\REPORT.TXT", "REPORT.TXT"}, {"dir/sub/file.bin", "file.bin"},
                        {"A:NOTES.TXT", "NOTES.TXT"},              {"/home/u/report.txt", "report.txt"},
                        {"plain.txt", "plain.txt"},                {"dir/", "UNTITLED.000"},
                        {"", "UNTITLED.000"},                      {"..", "UNTITLED.000"},
                        {"x/.", "UNTITLED.000"}};
  host.direction = 2;
  for (const Case& c : cases) {
    char name[128] = {};
    char path[128];
    std::memset(path, 'z', sizeof path);
    std::strcpy(name, c.announced);
    (void)AnnounceIncomingFile(s, name, sizeof name, path, sizeof path);
    EXPECT_STREQ(name, c.stored) << c.announced;
    EXPECT_STREQ(path, c.stored) << c.announced;
    EXPECT_EQ(host.announced.back(), c.stored) << "the host sees the reduced name";
    EXPECT_EQ(s.window.title, std::string("Receiving ") + c.stored + " (ZModem)");
  }
}

TEST_F(HostLink, GeneratedNamesSkipExistingFiles) {
  WriteFile("UNTITLED.000", "x");
  WriteFile("UNTITLED.001", "x");
  // A dangling symlink takes its name too: created through, the file would land where it points.
  ASSERT_EQ(symlink("../nowhere/at-all", "UNTITLED.002"), 0);
  char name[50] = "";
  MakeUntitledName(name, sizeof name);
  EXPECT_STREQ(name, "UNTITLED.003");
  for (int n = 0; n < 1000; ++n) {
    char f[20];
    std::snprintf(f, sizeof f, "UNTITLED.%03d", n);
    if (n != 2) WriteFile(f, "x");  // 002 is the dangling symlink, which leads nowhere
  }
  MakeUntitledName(name, sizeof name);
  EXPECT_STREQ(name, "") << "all thousand names taken: no name rather than an existing file";
}

TEST_F(HostLink, HostMayRewriteThePathWithinItsBuffer) {
  host.direction = 2;
  host.choosePath = [](const std::string& n) { return "incoming/" + n + std::string(300, 'p'); };
  // A name block without any NUL, as a hostile sender may announce it.
  char name[128];
  std::memset(name, 'N', sizeof name);
  char path[128];
  (void)AnnounceIncomingFile(s, name, sizeof name, path, sizeof path);
  EXPECT_EQ(std::strlen(name), 127u);
  EXPECT_EQ(std::strlen(path), 127u) << "cut to the buffer and terminated";
  EXPECT_EQ(std::string(path, 9), "incoming/");
  EXPECT_LT(s.window.title.size(), kTitleBufferSize);
  EXPECT_EQ(s.window.title.substr(s.window.title.size() - 9), " (ZModem)");
}

TEST_F(HostLink, OneBufferServesAsNameAndPath) {
  host.direction = 2;
  host.receiveDir = "dl";
  char buf[64] = "remote/FILE.DAT";
  (void)AnnounceIncomingFile(s, buf, sizeof buf, buf, sizeof buf);
  EXPECT_STREQ(buf, "dl/FILE.DAT");
  EXPECT_EQ(host.announced.back(), "FILE.DAT");
}

// The host's answer says how the file is to be created, per file: each announcement returns it.
TEST_F(HostLink, AnnouncementReturnsHowTheHostWantsTheFileCreated) {
  host.direction = 2;
  for (bool keepExisting : {false, true, false}) {
    host.keepExisting = keepExisting;
    char name[64] = "file.bin";
    char path[64];
    const ReceiveCreate create = AnnounceIncomingFile(s, name, sizeof name, path, sizeof path);
    EXPECT_EQ(create, keepExisting ? ReceiveCreate::kAsEngineOpens : ReceiveCreate::kMustBeNew) << keepExisting;
  }
}

TEST_F(HostLink, SendSideTitleIsSetEvenWhenTheBatchIsOver) {
  host.direction = 1;
  host.sendPaths = {"/data/a.bin"};
  char name[192] = "", path[192] = "";
  GetNextOutgoingFile(s, name, sizeof name, path, sizeof path);
  EXPECT_STREQ(name, "a.bin");
  EXPECT_STREQ(path, "/data/a.bin");
  EXPECT_EQ(s.window.title, "Sending a.bin (ZModem)");
  name[0] = path[0] = '\0';
  GetNextOutgoingFile(s, name, sizeof name, path, sizeof path);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(path, "");
  EXPECT_EQ(s.window.title, "Sending  (ZModem)");
}

TEST(Titles, LongNamesLoseTheirStartAndKeepTheProtocol) {
  std::string t = FormatTitle("Receiving", std::string(400, 'a').append("END").c_str(), "Compuserve B+");
  EXPECT_EQ(t.size(), kTitleBufferSize - 1);
  EXPECT_EQ(t.substr(0, 13), "Receiving ...");
  EXPECT_EQ(t.substr(t.size() - 22), "aaaEND (Compuserve B+)");
  // A multi-byte character is never split.
  std::string u;
  for (int i = 0; i < 100; ++i) u += "\xC3\xA9";
  std::string tu = FormatTitle("Sending", u.c_str(), "ZModem");
  EXPECT_NE(static_cast<unsigned char>(tu[11]) & 0xC0, 0x80);
}

// A host whose answer to a file-information exchange is made from the image the server sent.
class ImageReplyHost final : public HostTransport {
 public:
  explicit ImageReplyHost(std::function<std::vector<uint8_t>(std::vector<uint8_t>)> reply) : reply_(std::move(reply)) {}
  uint32_t Send(const HostFrame& f, std::vector<uint8_t>* payload) override {
    if (f.wParam == HC_FILE_INFO && payload) *payload = reply_(f.payload);
    return 0;
  }
  void Post(const HostFrame&) override {}
  bool TakePost(HostFrame&) override { return false; }
  bool Broken() const override { return false; }
  int PollFd() const override { return -1; }

 private:
  std::function<std::vector<uint8_t>(std::vector<uint8_t>)> reply_;
};

// An image the server cannot take back names no file, on either side and in either layout: left
// standing, the send side's one buffer (B+) held the name the remote asked for, and that file was
// sent. A host that answers without any image (a handle that names no window) leaves the receive
// side's announced name in place and names nothing to send.
TEST_F(HostLink, ARejectedImageNamesNoFile) {
  const std::string other = "elsewhere/x.bin";
  auto rewritten = [other](std::vector<uint8_t> img) {
    EXPECT_TRUE(RewriteFileInfoImage(img, &other, &other));
    return img;
  };
  struct Reply {
    const char* what;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> make;
    enum { kTaken, kNone, kRejected } outcome;
  };
  const Reply replies[] = {
      {"the host's image", rewritten, Reply::kTaken},
      {"no image", [](std::vector<uint8_t>) { return std::vector<uint8_t>(); }, Reply::kNone},
      {"capacities changed", [&](std::vector<uint8_t> img) {
         img = rewritten(img);
         img.push_back(0);
         PutU16Le(&img[12], static_cast<uint16_t>(GetU16Le(&img[12]) + 1));
         return img;
       }, Reply::kRejected},
      {"identification word wrong", [&](std::vector<uint8_t> img) {
         img = rewritten(img);
         img[0] ^= 1;
         return img;
       }, Reply::kRejected},
      {"cut short", [&](std::vector<uint8_t> img) {
         img = rewritten(img);
         img.resize(img.size() - 1);
         return img;
       }, Reply::kRejected},
      {"layout switched", [&](std::vector<uint8_t> img) {
         img = rewritten(img);
         PutU16Le(&img[14], GetU16Le(&img[14]) ? 0 : 64);
         return img;
       }, Reply::kRejected},
  };
  for (const Reply& r : replies) {
    for (bool sending : {true, false}) {
      for (bool oneBuffer : {false, true}) {
        SCOPED_TRACE(std::string(r.what) + (sending ? ", send" : ", receive") + (oneBuffer ? ", one buffer" : ", two buffers"));
        ImageReplyHost host(r.make);
        s.host = &host;
        char name[64] = "secret.txt", path[64] = "";
        char* p = oneBuffer ? name : path;
        if (sending) {
          if (!oneBuffer) name[0] = '\0';  // the senders empty both buffers; B+ passes the remote's name
          GetNextOutgoingFile(s, name, sizeof name, p, sizeof path);
        } else {
          (void)AnnounceIncomingFile(s, name, sizeof name, p, sizeof path);
        }
        std::string want = r.outcome == Reply::kTaken                 ? other
                           : r.outcome == Reply::kNone && !sending ? "secret.txt"
                                                                   : "";
        EXPECT_EQ(std::string(p), want) << "path";
        if (r.outcome != Reply::kTaken) {
          EXPECT_EQ(std::string(name), want) << "name";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarsel::sim
