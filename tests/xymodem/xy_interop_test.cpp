// End to end with the real binaries over ptys: tarsel against lrzsz's sx/rx/sb/rb run as black
// boxes (each on a socketpair that socat bridges to a fresh pty, so that its exit flush cannot eat
// its last bytes), and tarsel loop with each XModem/YModem variant.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "e2e/e2e_support.h"
#include "tests/xymodem/xy_support.h"

namespace tarsel::e2e {
namespace {

using sim::RandomBytes;
using sim::ReadFile;
using sim::TempDir;
using sim::WriteFile;

bool HavePeers() {
  for (const char* p : {"/usr/bin/sx", "/usr/bin/rx", "/usr/bin/sb", "/usr/bin/rb", "/usr/bin/socat"})
    if (access(p, X_OK) != 0) return false;
  return true;
}

#define REQUIRE_PEERS()                                                         \
  do {                                                                          \
    if (!HavePeers()) {                                                         \
      if (getenv("CI")) FAIL() << "lrzsz or socat is missing";                  \
      GTEST_SKIP() << "lrzsz or socat is not installed";                        \
    }                                                                           \
  } while (0)

using Bridged = e2e::SocatPeer;

std::vector<std::string> MakeFiles(const TempDir& dir, const std::vector<std::pair<std::string, size_t>>& files) {
  std::vector<std::string> names;
  uint32_t seed = 5;
  for (auto& [name, size] : files) {
    WriteFile(dir / name, RandomBytes(size, seed++));
    names.push_back(name);
  }
  return names;
}

std::string Tarsel() { return TarselBin(); }

// XModem pads the last block with SUB: the file must be the original plus SUB bytes only.
void ExpectPaddedCopy(const std::string& original, const std::string& got) {
  ASSERT_GE(got.size(), original.size());
  EXPECT_LT(got.size() - original.size(), 1024u);
  EXPECT_TRUE(got.compare(0, original.size(), original) == 0) << "content differs";
  EXPECT_EQ(got.substr(original.size()), std::string(got.size() - original.size(), '\x1A'));
}

TEST(XyInterop, TarselSendsToRx) {
  REQUIRE_PEERS();
  struct Case {
    const char* protocol;
    const char* rx;
  } cases[] = {{"xmodem", "rx -q out.bin"}, {"xmodem-crc", "rx -q -c out.bin"}, {"xmodem-1k", "rx -q -c out.bin"}};
  // The sender first: rx starts a second after the bridge, when tarsel already listens (the
  // receiver-first orders are XyStartOrder below).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    TempDir snd, rcv;
    MakeFiles(snd, {{"a.bin", 3000}});
    Bridged peer(rcv.path, rcv / "tty", std::string("'sh -c \"sleep 1; exec ") + c.rx + "\"'");
    ASSERT_TRUE(peer.Ready());
    ProcessResult r = RunProgram({Tarsel(), "send", "-q", "-p", c.protocol, "-l", rcv / "tty", snd / "a.bin"}, 60000);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(peer.Wait(20000), 0);
    std::string original, got;
    ReadFile(snd / "a.bin", original);
    ASSERT_TRUE(ReadFile(rcv / "out.bin", got));
    ExpectPaddedCopy(original, got);
  }
}

TEST(XyInterop, SxSendsToTarsel) {
  REQUIRE_PEERS();
  struct Case {
    const char* sx;
    const char* protocol;
  } cases[] = {{"sx -q a.bin", "xmodem"}, {"sx -q a.bin", "xmodem-crc"}, {"sx -q -k a.bin", "xmodem-1k"},
               {"sx -q -k a.bin", "xmodem"}};  // sx sends 1K blocks with a checksum to a NAK start
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sx << " -> " << c.protocol);
    TempDir snd, rcv;
    MakeFiles(snd, {{"a.bin", 3000}});
    Bridged peer(snd.path, snd / "tty", c.sx);
    ASSERT_TRUE(peer.Ready());
    ProcessResult r = RunProgram({Tarsel(), "receive", "-q", "-p", c.protocol, "-l", snd / "tty", "-d", rcv.path}, 60000);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(peer.Wait(20000), 0);
    std::string original, got;
    ReadFile(snd / "a.bin", original);
    ASSERT_TRUE(ReadFile(rcv / "UNTITLED.000", got));
    ExpectPaddedCopy(original, got);
  }
}

// sb announces each length; an empty file goes as a header and an EOT, exact multiples of the
// block size with no block past the length, so no file trips the rule against such a block.
TEST(XyInterop, SbBatchToTarsel) {
  REQUIRE_PEERS();
  struct Case {
    const char* sb;
    const char* protocol;
  } cases[] = {{"sb -q", "ymodem"}, {"sb -q -k", "ymodem"}, {"sb -q -k", "ymodem-g"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sb << " -> " << c.protocol);
    TempDir snd, rcv;
    auto names = MakeFiles(snd, {{"empty.bin", 0}, {"b128.bin", 128}, {"b1024.bin", 1024}, {"b2048.bin", 2048},
                                 {"c3000.bin", 3000}, {"d20k.bin", 20000}});
    std::string cmd = c.sb;
    for (auto& n : names) cmd += " " + n;
    Bridged peer(snd.path, snd / "tty", cmd);
    ASSERT_TRUE(peer.Ready());
    ProcessResult r = RunProgram({Tarsel(), "receive", "-q", "-p", c.protocol, "-l", snd / "tty", "-d", rcv.path}, 60000);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(peer.Wait(20000), 0);
    for (auto& n : names) {
      std::string original, got;
      ReadFile(snd / n, original);
      EXPECT_TRUE(ReadFile(rcv / n, got)) << n;
      EXPECT_TRUE(got == original) << n << ": " << got.size() << " bytes, sent " << original.size();
    }
  }
}

TEST(XyInterop, TarselBatchToRb) {
  REQUIRE_PEERS();
  TempDir snd, rcv;
  auto names = MakeFiles(snd, {{"empty.bin", 0}, {"b1024.bin", 1024}, {"c1900.bin", 1900}, {"d5000.bin", 5000}});
  std::vector<std::string> args = {Tarsel(), "send", "-q", "-p", "ymodem", "-l", rcv / "tty"};
  for (auto& n : names) args.push_back(snd / n);
  Bridged peer(rcv.path, rcv / "tty", "'sh -c \"sleep 1; exec rb -q\"'");  // the sender first, as above
  ASSERT_TRUE(peer.Ready());
  ProcessResult r = RunProgram(args, 90000);
  EXPECT_EQ(r.ExitCode(), 0) << r.err;
  EXPECT_EQ(peer.Wait(20000), 0);
  for (auto& n : names) {
    std::string original, got;
    ReadFile(snd / n, original);
    EXPECT_TRUE(ReadFile(rcv / n, got)) << n;
    EXPECT_TRUE(got == original) << n << ": " << got.size() << " bytes, sent " << original.size();
  }
}

// Start orders of real sessions: the receiver started first and the sender 1-3 s later (its start
// characters then wait on the line, several of them when it has repeated them), and a line that
// holds stray bytes (a shell's CR LF) before the session. Each case runs as its own test, so that
// ctest runs them side by side.
struct OrderCase {
  const char* name;
  bool tarselSends;
  const char* protocol;
  const char* peer;      // shell text run in the bridge, in the peer's directory
  int tarselLateMs;      // tarsel starts this long after the bridge is up
  bool batch;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class XyStartOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(XyStartOrder, EveryVariantBothWays) {
  REQUIRE_PEERS();
  const OrderCase& c = GetParam();
  TempDir snd, rcv;
  std::vector<std::string> names = c.batch ? MakeFiles(snd, {{"a.bin", 3000}, {"b.bin", 1024}})
                                           : MakeFiles(snd, {{"a.bin", 3000}});
  const TempDir& peerDir = c.tarselSends ? rcv : snd;
  WriteFile(peerDir / "peer.sh", c.peer);
  Bridged peer(peerDir.path, peerDir / "tty", "'sh peer.sh'");
  ASSERT_TRUE(peer.Ready());
  std::this_thread::sleep_for(std::chrono::milliseconds(c.tarselLateMs));
  std::vector<std::string> args = {Tarsel(), c.tarselSends ? "send" : "receive", "-q", "-p", c.protocol,
                                   "-l", peerDir / "tty"};
  if (c.tarselSends) {
    for (auto& n : names) args.push_back(snd / n);
  } else {
    args.insert(args.end(), {"-d", rcv.path});
  }
  auto began = std::chrono::steady_clock::now();
  ProcessResult r = RunProgram(args, 30000);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(r.ExitCode(), 0) << r.err;
  EXPECT_EQ(peer.Wait(20000), 0);
  // The waiting start character is taken at once: nothing waits for the receiver to repeat it
  // (lrzsz's receivers do so after about 10 s). rb itself takes about 1 s before each ACK of an
  // EOT and each request for the next header, so a YModem batch of two files needs some 4-5 s.
  EXPECT_LT(seconds, 9.0);
  for (auto& n : names) {
    std::string original, got;
    ReadFile(snd / n, original);
    if (c.batch) {
      EXPECT_TRUE(ReadFile(rcv / n, got)) << n;
      EXPECT_TRUE(got == original) << n << ": " << got.size() << " bytes, sent " << original.size();
    } else {
      ASSERT_TRUE(ReadFile(rcv / (c.tarselSends ? "out.bin" : "UNTITLED.000"), got));
      ExpectPaddedCopy(original, got);
    }
  }
}

const OrderCase kOrderCases[] = {
    // tarsel sends into an lrzsz receiver that was started first.
    {"xmodem_to_rx", true, "xmodem", "exec rx -q out.bin", 1000, false},
    {"xmodemcrc_to_rx", true, "xmodem-crc", "exec rx -q out.bin", 2000, false},
    {"xmodem1k_to_rx", true, "xmodem-1k", "exec rx -q out.bin", 3000, false},
    {"xmodem_to_rx_c", true, "xmodem", "exec rx -q -c out.bin", 1500, false},
    {"xmodemcrc_to_rx_c", true, "xmodem-crc", "exec rx -q -c out.bin", 1000, false},
    {"xmodem1k_to_rx_c", true, "xmodem-1k", "exec rx -q -c out.bin", 2000, false},
    {"ymodem_to_rb", true, "ymodem", "exec rb -q", 2000, true},
    {"ymodemg_to_rb", true, "ymodem-g", "exec rb -q", 1000, true},  // rb asks with "C": YModem, an ACK per block
    {"xmodem1k_to_rx_c_stray", true, "xmodem-1k", "printf '\\r\\n'; exec rx -q -c out.bin", 1000, false},
    {"ymodem_to_rb_stray", true, "ymodem", "printf '\\r\\n'; exec rb -q", 1000, true},
    // tarsel receives, started first; the lrzsz sender comes 1-3 s later.
    {"sx_to_xmodem", false, "xmodem", "sleep 1; exec sx -q a.bin", 0, false},
    {"sx_to_xmodemcrc", false, "xmodem-crc", "sleep 2; exec sx -q a.bin", 0, false},
    {"sx_k_to_xmodem1k", false, "xmodem-1k", "sleep 3; exec sx -q -k a.bin", 0, false},
    {"sx_k_to_xmodem", false, "xmodem", "sleep 1; exec sx -q -k a.bin", 0, false},
    {"sb_to_ymodem", false, "ymodem", "sleep 2; exec sb -q a.bin b.bin", 0, true},
    {"sb_k_to_ymodem", false, "ymodem", "sleep 1; exec sb -q -k a.bin b.bin", 0, true},
    {"sb_k_to_ymodemg", false, "ymodem-g", "sleep 3; exec sb -q -k a.bin b.bin", 0, true},
    {"sb_k_to_ymodemg_stray", false, "ymodem-g", "printf '\\r\\n'; sleep 1; exec sb -q -k a.bin b.bin", 300, true},
    {"sx_to_xmodemcrc_stray", false, "xmodem-crc", "printf '\\r\\n'; sleep 1; exec sx -q a.bin", 300, false},
};

INSTANTIATE_TEST_SUITE_P(Lrzsz, XyStartOrder, testing::ValuesIn(kOrderCases),
                         [](const testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

// A socat pty pair at dir/a and dir/b, for a peer that must sit straight on a pty (rb's refusal
// shows only there: on socat's socketpair it dies without a word).
struct PtyPair {
  pid_t pid = -1;
  std::string a, b;
  explicit PtyPair(const TempDir& dir) : a(dir / "a"), b(dir / "b") {
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string x = "pty,raw,echo=0,link=" + a, y = "pty,raw,echo=0,link=" + b;
      execl("/usr/bin/socat", "socat", x.c_str(), y.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 250 && (access(a.c_str(), F_OK) != 0 || access(b.c_str(), F_OK) != 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~PtyPair() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// rb refuses a file that exists: it ACKs the header, then sends CAN x10 BS x10 (and dies). The
// sender stops at once and says why, instead of ten 6-second waits for an ACK.
TEST(XyInterop, RbRefusingAFileEndsTheSender) {
  REQUIRE_PEERS();
  TempDir snd, rcv;
  MakeFiles(snd, {{"a.bin", 3000}});
  WriteFile(rcv / "a.bin", "already here");
  PtyPair line(rcv);
  pid_t rb = fork();
  if (rb == 0) {
    if (chdir(rcv.path.c_str()) != 0) _exit(126);
    int fd = open(line.b.c_str(), O_RDWR | O_NOCTTY);
    int null = open("/dev/null", O_WRONLY);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(null, 2);
    execl("/usr/bin/rb", "rb", "-q", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto began = std::chrono::steady_clock::now();
  ProcessResult r = RunProgram({Tarsel(), "send", "-q", "-p", "ymodem", "-l", line.a, snd / "a.bin"}, 70000);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  kill(rb, SIGKILL);
  waitpid(rb, nullptr, 0);
  EXPECT_EQ(r.ExitCode(), 1) << r.err;
  EXPECT_LT(seconds, 6.0) << r.err;
  EXPECT_NE(r.err.find("Receiver canceled"), std::string::npos) << r.err;
}

// A YModem-G sender with tarsel's defaults into YModem receivers (rb, tarsel receive -p ymodem),
// which ask with "C": it falls back to an ACK per block, and every file arrives. Streamed at, rb
// removed the first file and tarsel's receiver took the second one's blocks for the first.
TEST(XyInterop, YModemGIntoYModemReceivers) {
  REQUIRE_PEERS();
  for (bool toRb : {true, false}) {
    SCOPED_TRACE(toRb ? "rb" : "tarsel receive -p ymodem");
    TempDir snd, rcv;
    auto names = MakeFiles(snd, {{"small.bin", 1000}, {"f100k.bin", 100000}});
    std::vector<std::string> args = {Tarsel(), "send", "--progress", "none", "-p", "ymodem-g", "-l", rcv / "tty"};
    for (auto& n : names) args.push_back(snd / n);
    ProcessResult r, rr;
    if (toRb) {
      Bridged peer(rcv.path, rcv / "tty", "'sh -c \"sleep 1; exec rb -q\"'");
      ASSERT_TRUE(peer.Ready());
      r = RunProgram(args, 60000);
      EXPECT_EQ(peer.Wait(20000), 0);
    } else {
      PtyPair line(rcv);
      args[7] = line.a;
      std::thread receiver([&] {
        rr = RunProgram({Tarsel(), "receive", "-q", "-p", "ymodem", "-l", line.b, "-d", rcv.path}, 60000);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      r = RunProgram(args, 60000);
      receiver.join();
      EXPECT_EQ(rr.ExitCode(), 0) << rr.err;
    }
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_NE(r.err.find("YModem with an ACK per block"), std::string::npos) << r.err;
    for (auto& n : names) {
      std::string original, got;
      ReadFile(snd / n, original);
      EXPECT_TRUE(ReadFile(rcv / n, got)) << n;
      EXPECT_TRUE(got == original) << n << ": " << got.size() << " bytes, sent " << original.size();
    }
  }
}

// sx into a YModem receive: the receiver says that an XModem block came where a header belongs.
TEST(XyInterop, SxIntoYModemReceiveSaysWhy) {
  REQUIRE_PEERS();
  TempDir snd, rcv;
  MakeFiles(snd, {{"a.bin", 3000}});
  Bridged peer(snd.path, snd / "tty", "'sh -c \"sleep 1; exec sx -q a.bin\"'");
  ASSERT_TRUE(peer.Ready());
  ProcessResult r = RunProgram({Tarsel(), "receive", "-q", "-p", "ymodem", "-l", snd / "tty", "-d", rcv.path}, 60000);
  peer.Wait(20000);
  EXPECT_EQ(r.ExitCode(), 1) << r.err;
  EXPECT_NE(r.err.find("where a header was expected"), std::string::npos) << r.err;
}

// --start-timeout governs an XModem receive: 5 s ends it within 10 s and leaves no file under the
// name it was given; 45 s is still waiting at 35 s (the receiver once gave up after 30 s whatever
// the option said).
TEST(XyInterop, StartTimeoutEndsAnXModemReceiveAndLeavesNoFile) {
  TempDir rcv;
  PtyPair line(rcv);
  auto began = std::chrono::steady_clock::now();
  ProcessResult r = RunProgram({Tarsel(), "receive", "-q", "-p", "xmodem", "-l", line.a, "--start-timeout", "5",
                                "-d", rcv.path, "firmware.bin"}, 30000);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(r.ExitCode(), 1) << r.err;
  EXPECT_LT(seconds, 10.0);
  EXPECT_NE(access((rcv / "firmware.bin").c_str(), F_OK), 0) << "a receive that never started left a file";
}

TEST(XyInterop, StartTimeoutOfFortyFiveIsStillWaitingAtThirtyFive) {
  TempDir rcv;
  PtyPair line(rcv);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string bin = Tarsel(), dir = rcv.path;
    execl(bin.c_str(), bin.c_str(), "receive", "-q", "-p", "ymodem", "-l", line.a.c_str(), "--start-timeout", "45",
          "-d", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(35));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the receive ended before 35 s";
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
}

// Our sender against our receiver over ptys (YModem-G has no lrzsz receiver that asks for it).
TEST(XyInterop, LoopEveryVariant) {
  for (const char* p : {"xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g"}) {
    SCOPED_TRACE(p);
    TempDir snd, rcv;
    auto names = MakeFiles(snd, {{"a.bin", 5000}, {"b.bin", 1024}});
    bool batch = std::string(p).find("ymodem") == 0;
    std::vector<std::string> args = {Tarsel(), "loop", "-q", "-p", p, "-d", rcv.path, snd / "a.bin"};
    if (batch) args.push_back(snd / "b.bin");
    ProcessResult r = RunProgram(args, 60000);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_NE(r.err.find("a.bin: identical"), std::string::npos) << r.err;
    if (batch) {
      std::string original, got;
      ReadFile(snd / "b.bin", original);
      ReadFile(rcv / "b.bin", got);
      EXPECT_TRUE(got == original);
    }
  }
}

}  // namespace
}  // namespace tarsel::e2e
