// ZModem against lrzsz, both as black boxes over a pty: `sz` into `tarsel receive` and
// `tarsel send` into `rz`. lrzsz runs on a socketpair bridged by socat, so its exit flush cannot
// eat its last bytes. Our side never offers CRC-32, so every `sz` run must fall back to CRC-16
// headers by itself: a CRC-32 header would be refused ("Bad CRC") and the transfer would fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/e2e_support.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"

namespace tarsel::zmtest {
namespace {

using e2e::ProcessResult;
using e2e::RunProgram;
using e2e::TarselBin;

namespace fs = std::filesystem;

using Dir = sim::TempDir;
using sim::ReadFile;
using sim::WriteFile;
std::string Random(size_t n, uint32_t seed) { return sim::RandomBytes(n, seed); }
std::string EveryByteValue(size_t rounds) {
  std::string s;
  for (size_t r = 0; r < rounds; ++r)
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

bool HaveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The peer: socat makes a pty at `link` and runs `command` on a socketpair behind it, in `cwd`.
struct Peer {
  pid_t pid = -1;
  std::string link, log;
  bool Start(const std::string& cwd, const std::string& command) {
    link = cwd + "/../tty-" + std::to_string(getpid());
    log = cwd + "/../peer.log";
    pid = fork();
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(126);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("socat", "socat", "-b65536", ("pty,raw,echo=0,link=" + link).c_str(), ("EXEC:" + command).c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {  // until the link is there, at most 10 s
      struct stat st;
      if (lstat(link.c_str(), &st) == 0) return true;
      usleep(50000);
    }
    return false;
  }
  // Waits up to ms for the peer to end; kills it after that. Returns the exit status of socat.
  int Wait(int ms) {
    int status = -1;
    for (int waited = 0; waited < ms; waited += 20) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
  }
};

// The first "bytes_done" value among the --events lines, or -1.
long FirstBytesDone(const std::string& events) {
  const std::string key = "\"event\":\"bytes_done\",\"value\":";
  size_t at = events.find(key);
  if (at == std::string::npos) return -1;
  return std::stol(events.substr(at + key.size()));
}

struct File {
  std::string name, content;
  size_t partial = 0;  // bytes already on the receiving side (resume)
};

class ZmInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"socat", "sz", "rz"})
      if (!HaveTool(tool)) {
        if (std::getenv("CI")) FAIL() << tool << " is missing";
        GTEST_SKIP() << tool << " is not installed";
      }
  }
};

TEST_F(ZmInterop, SzIntoTarselReceive) {
  struct Case {
    const char* name;
    std::string szOptions;
    std::vector<File> files;
    const char* existing;
  } cases[] = {
      {"batch with every byte value", "-q", {{"all.bin", EveryByteValue(40)}, {"r.bin", Random(30000, 1)}, {"empty.bin", ""}}, "rename"},
      {"sz -e escapes every control character", "-q -e", {{"all.bin", EveryByteValue(20)}, {"r.bin", Random(20000, 2)}}, "rename"},
      {"sz -o: CRC-16 forced", "-q -o", {{"r.bin", Random(20000, 3)}}, "rename"},
      {"a partial file is resumed", "-q", {{"r.bin", Random(50000, 4), 20000}}, "resume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir top;
    std::string snd = top.path + "/snd", rcv = top.path + "/rcv";
    fs::create_directories(snd);
    fs::create_directories(rcv);
    std::string names;
    for (const File& f : c.files) {
      WriteFile(snd + "/" + f.name, f.content);
      if (f.partial) WriteFile(rcv + "/" + f.name, f.content.substr(0, f.partial));
      names += " " + f.name;
    }
    Peer peer;
    ASSERT_TRUE(peer.Start(snd, "sz " + c.szOptions + names));
    ProcessResult r = RunProgram(
        {TarselBin(), "receive", "-p", "zmodem", "-l", peer.link, "-d", rcv, "--existing", c.existing, "--events"}, 60000);
    int peerStatus = peer.Wait(10000);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.ExitCode(), 0) << r.err << ReadFile(peer.log);
    EXPECT_EQ(peerStatus, 0) << ReadFile(peer.log);
    for (const File& f : c.files) EXPECT_TRUE(ReadFile(rcv + "/" + f.name) == f.content) << f.name;
    EXPECT_EQ(r.out.find("Bad CRC"), std::string::npos) << "sz sent headers we refuse";
    if (c.files[0].partial) {
      EXPECT_GT(FirstBytesDone(r.out), static_cast<long>(c.files[0].partial)) << "not resumed";
    }
  }
}

TEST_F(ZmInterop, TarselSendIntoRz) {
  struct Case {
    const char* name;
    std::string rzOptions;
    std::vector<File> files;
  } cases[] = {
      {"batch with every byte value", "-q", {{"all.bin", EveryByteValue(40)}, {"r.bin", Random(30000, 5)}, {"empty.bin", ""}}},
      {"rz --resume holding a partial file", "-q --resume", {{"r.bin", Random(50000, 6), 20000}}},
      // rz -e asks for every control character escaped (ESCCTL) and drops raw ones.
      {"rz -e", "-q -e", {{"all.bin", EveryByteValue(20)}, {"r.bin", Random(20000, 8)}, {"empty.bin", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir top;
    std::string snd = top.path + "/snd", rcv = top.path + "/rcv";
    fs::create_directories(snd);
    fs::create_directories(rcv);  // rz refuses to overwrite: only partial files are there
    std::vector<std::string> args = {TarselBin(), "send", "-p", "zmodem", "--fast", "--events"};
    for (const File& f : c.files) {
      WriteFile(snd + "/" + f.name, f.content);
      if (f.partial) WriteFile(rcv + "/" + f.name, f.content.substr(0, f.partial));
      args.push_back(snd + "/" + f.name);
    }
    Peer peer;
    ASSERT_TRUE(peer.Start(rcv, "rz " + c.rzOptions));
    args.insert(args.begin() + 4, {"-l", peer.link});
    ProcessResult r = RunProgram(args, 60000);
    int peerStatus = peer.Wait(10000);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.ExitCode(), 0) << r.err << ReadFile(peer.log);
    EXPECT_EQ(peerStatus, 0) << ReadFile(peer.log);
    for (const File& f : c.files) EXPECT_TRUE(ReadFile(rcv + "/" + f.name) == f.content) << f.name;
    if (c.files[0].partial) {
      long first = FirstBytesDone(r.out);  // rz asks for the start of the partial file's last KiB
      EXPECT_GT(first, static_cast<long>(c.files[0].partial) - 1024) << "not resumed";
      EXPECT_LE(first, static_cast<long>(c.files[0].partial));
    }
  }
}

// A local file longer than the incoming one, with --existing resume, is not a partial copy: the
// receiver never asks the sender for a position at or past its end (sz -r crashed on such a
// request; our own sender would send nothing and the file ended "done" with its old bytes). The
// file arrives under a new name, and the local one stays as it was.
TEST_F(ZmInterop, LongerLocalFileIsNeverResumed) {
  struct Case {
    const char* name;
    const char* sender;  // "sz" (with -r, asking to resume) or "tarsel"
  } cases[] = {{"sz -r into tarsel receive", "sz"}, {"tarsel send into tarsel receive", "tarsel"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir top;
    std::string snd = top.path + "/snd", rcv = top.path + "/rcv";
    fs::create_directories(snd);
    fs::create_directories(rcv);
    std::string incoming = Random(262144, 11), local = Random(263144, 12);
    WriteFile(snd + "/f.bin", incoming);
    WriteFile(rcv + "/f.bin", local);
    Peer peer;
    std::string peerCommand = std::string(c.sender) == "sz"
                                  ? "sz -q -r f.bin"
                                  : std::string(TarselBin()) + " send -p zmodem --stdio -q f.bin";
    ASSERT_TRUE(peer.Start(snd, peerCommand));
    ProcessResult r = RunProgram(
        {TarselBin(), "receive", "-p", "zmodem", "-l", peer.link, "-d", rcv, "--existing", "resume"}, 60000);
    int peerStatus = peer.Wait(10000);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.ExitCode(), 0) << r.err << ReadFile(peer.log);
    EXPECT_EQ(peerStatus, 0) << ReadFile(peer.log);
    EXPECT_TRUE(ReadFile(rcv + "/f.bin") == local) << "the local file was changed";
    EXPECT_EQ(r.err.find("f.bin done"), std::string::npos) << "the local file, with other bytes, called done";
    EXPECT_TRUE(ReadFile(rcv + "/f.bin.1") == incoming) << r.err;
  }
}

// The host checked both files at the start; the second vanishes while the first is on its way.
// The sender cannot open it then: that file failed (the command exits 1 and names it), the batch
// still ends cleanly with ZFIN, and rz, which got one whole file, is content.
TEST_F(ZmInterop, FileThatVanishesMidBatchFails) {
  Dir top;
  std::string snd = top.path + "/snd", rcv = top.path + "/rcv";
  fs::create_directories(snd);
  fs::create_directories(rcv);
  std::string big = Random(2 << 20, 7);
  WriteFile(snd + "/big.bin", big);
  WriteFile(snd + "/small.bin", "small");
  Peer peer;
  ASSERT_TRUE(peer.Start(rcv, "rz -q"));
  std::thread remover([&] {  // rz creates big.bin at its file header: small.bin goes then
    for (int i = 0; i < 30000 && !fs::exists(rcv + "/big.bin"); ++i) usleep(1000);
    fs::remove(snd + "/small.bin");
  });
  ProcessResult r = RunProgram(
      {TarselBin(), "send", "-p", "zmodem", "--fast", "-l", peer.link, snd + "/big.bin", snd + "/small.bin"}, 60000);
  remover.join();
  int peerStatus = peer.Wait(10000);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.ExitCode(), 1) << r.err;
  EXPECT_NE(r.err.find("small.bin failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 file ok, 1 failed"), std::string::npos) << r.err;
  EXPECT_EQ(peerStatus, 0) << ReadFile(peer.log);
  EXPECT_TRUE(ReadFile(rcv + "/big.bin") == big);
  EXPECT_FALSE(fs::exists(rcv + "/small.bin"));
}

}  // namespace
}  // namespace tarsel::zmtest
