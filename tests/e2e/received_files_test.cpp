// What tarsel does with the files it receives, with the real server and real peers: --existing
// overwrite keeps the old file until the new one is complete, received files keep the sender's
// permission mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <filesystem>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"
#include "e2e_support.h"

namespace tarsel::e2e {
namespace {

namespace fs = std::filesystem;

void RequireTool(const char* path) {
  if (access(path, X_OK) == 0) return;
  if (getenv("CI")) FAIL() << path << " is missing";
  GTEST_SKIP() << path << " is not installed";
}

void MakeRaw(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

// Starts argv in `cwd` with stdin and stdout on `lineFd` (-1: /dev/null) and stderr into a pipe
// whose read end is returned in `errFd`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& cwd, int lineFd, int* errFd) {
  int err[2] = {-1, -1};
  if (errFd && pipe2(err, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int in = lineFd >= 0 ? lineFd : open("/dev/null", O_RDWR);
    dup2(in, 0);
    dup2(in, 1);
    if (errFd) dup2(err[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (errFd) {
    close(err[1]);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    *errFd = err[0];
  }
  return pid;
}

// sz sends a new f.bin into a directory that holds an old one, over a line paced at 11,520 B/s,
// to `tarsel receive --existing overwrite`. Killed 1 s in, the sender leaves a transfer that
// fails (the user stops it with Ctrl-C 2 s later): the old file must be there byte for byte, and
// what arrived kept under the temporary name and said so. (A complete overwrite: the next test.)
TEST(ReceivedFiles, OverwriteKeepsTheOldFileUntilTheNewOneIsComplete) {
  RequireTool("/usr/bin/sz");
  sim::TempDir snd, rcv;
  const std::string old = sim::RandomBytes(50000, 1), fresh = sim::RandomBytes(40000, 2);
  sim::WriteFile(rcv / "f.bin", old);
  sim::WriteFile(snd / "f.bin", fresh);
  Pty ours, theirs;
  ASSERT_TRUE(ours.Open() && theirs.Open());
  MakeRaw(ours.slave);
  MakeRaw(theirs.slave);
  int errFd = -1;
  pid_t tarsel = Spawn({TarselBin(), "receive", "-q", "-p", "zmodem", "-l", ours.slaveName, "-d", rcv.path,
                        "--existing", "overwrite"},
                       rcv.path, -1, &errFd);
  pid_t sz = Spawn({"sz", "-q", "f.bin"}, snd.path, theirs.slave, nullptr);
  ASSERT_GT(tarsel, 0);
  ASSERT_GT(sz, 0);
  host::ByteRelay toUs(theirs.master, ours.master, 11520), toThem(ours.master, theirs.master, 11520);
  const uint64_t start = host::MonotonicNs(), deadline = start + 60000000000ull;
  uint64_t killedAt = 0;
  bool interrupted = false, szGone = false;
  int status = -1;
  std::string err;
  while (host::MonotonicNs() < deadline) {
    uint64_t now = host::MonotonicNs();
    if (!killedAt && now - start >= 1000000000ull) {
      kill(sz, SIGKILL);
      killedAt = now;
    }
    if (killedAt && !interrupted && now - killedAt >= 2000000000ull) {
      kill(tarsel, SIGINT);
      interrupted = true;
    }
    if (!szGone && waitpid(sz, nullptr, WNOHANG) == sz) szGone = true;
    if (waitpid(tarsel, &status, WNOHANG) == tarsel) break;
    pollfd p[5];
    int t1 = toUs.Prepare(p[0], p[1], now), t2 = toThem.Prepare(p[2], p[3], now);
    p[4] = {errFd, POLLIN, 0};
    int wait = 20;
    if (t1 >= 0) wait = std::min(wait, t1);
    if (t2 >= 0) wait = std::min(wait, t2);
    poll(p, 5, wait);
    now = host::MonotonicNs();
    toUs.Service(p[0], p[1], now);
    toThem.Service(p[2], p[3], now);
    err += sim::ReadUntilNone(errFd);
  }
  err += sim::ReadUntilNone(errFd);
  close(errFd);
  if (!szGone) {
    kill(sz, SIGKILL);
    waitpid(sz, nullptr, 0);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "tarsel did not end: " << err;
  EXPECT_EQ(WEXITSTATUS(status), 130) << err;
  EXPECT_TRUE(sim::ReadFile(rcv / "f.bin") == old) << "the old file was not kept whole";
  const std::string part = sim::ReadFile(rcv / "f.bin.part");
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), fresh.size());
  EXPECT_TRUE(fresh.compare(0, part.size(), part) == 0) << "what arrived is not the start of the new file";
  EXPECT_NE(err.find("partial file kept: " + (rcv / "f.bin.part")), std::string::npos) << err;
}

// A complete overwrite in every protocol, with our own sender (tarsel loop): the new file takes the
// old one's name, nothing is left under the temporary one, and the loop finds the copy identical.
// Basic Kermit reports no outcome per file: the end of the session settles it.
TEST(ReceivedFiles, OverwriteByEveryProtocolReplacesTheOldFile) {
  for (const char* protocol : {"ymodem", "ymodem-g", "zmodem", "kermit", "kermit --kermit-basic", "bplus"}) {
    SCOPED_TRACE(protocol);
    sim::TempDir d;
    const std::string out = d / "out";
    fs::create_directories(out);
    const std::string fresh = sim::RandomBytes(5000, 5);
    sim::WriteFile(d / "f.bin", fresh);
    sim::WriteFile(out + "/f.bin", std::string(9000, 'o'));
    std::vector<std::string> args = {TarselBin(), "loop", "-q", "--existing", "overwrite", "-d", out, "-p"};
    std::string p = protocol;
    args.push_back(p.substr(0, p.find(' ')));
    if (p.find(' ') != std::string::npos) args.push_back(p.substr(p.find(' ') + 1));
    args.push_back(d / "f.bin");
    ProcessResult r = RunProgram(args, 60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_TRUE(sim::ReadFile(out + "/f.bin") == fresh) << sim::ReadFile(out + "/f.bin").size() << " bytes";
    EXPECT_FALSE(fs::exists(out + "/f.bin.part"));
  }
}

// Files from sz and sb keep the permission bits they had, under tarsel's umask (022 here), as rz
// and rb keep them.
TEST(ReceivedFiles, FilesFromSzAndSbKeepTheirMode) {
  RequireTool("/usr/bin/sz");
  RequireTool("/usr/bin/socat");
  struct Case {
    const char* peer;
    const char* protocol;
    mode_t mode, stored;
  } cases[] = {{"sz -q m.bin", "zmodem", 0755, 0755},
               {"sz -q m.bin", "zmodem", 0640, 0640},
               {"sz -q m.bin", "zmodem", 0777, 0755},
               {"sb -q m.bin", "ymodem", 0750, 0750}};
  mode_t oldMask = umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + std::to_string(c.mode));
    sim::TempDir snd, rcv;
    sim::WriteFile(snd / "m.bin", std::string(3000, 'm'));
    ASSERT_EQ(chmod((snd / "m.bin").c_str(), c.mode), 0);
    SocatPeer peer(snd.path, snd / "tty", c.peer, 5000);
    ASSERT_TRUE(peer.Ready());
    ProcessResult r = RunProgram({TarselBin(), "receive", "-q", "-p", c.protocol, "-l", snd / "tty", "-d", rcv.path}, 60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    struct stat st{};
    ASSERT_EQ(stat((rcv / "m.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.stored) << std::oct << (st.st_mode & 07777);
  }
  umask(oldMask);
}

}  // namespace
}  // namespace tarsel::e2e
