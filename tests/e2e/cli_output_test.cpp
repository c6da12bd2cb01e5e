// What tarsel says and counts with real peers: the JSON-only events stream of --stdio, files
// skipped on purpose, long paths to send, and a transfer server killed under tarsel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstring>
#include <fstream>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"
#include "e2e_support.h"

namespace tarsel::e2e {
namespace {

void RequirePeer(const char* path) {
  if (access(path, X_OK) == 0 && access("/usr/bin/socat", X_OK) == 0) return;
  if (getenv("CI")) FAIL() << path << " or socat is missing";
  GTEST_SKIP() << path << " or socat is not installed";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

// A child running `args` with stdin and stdout on `lineFd` (as a terminal program hands them
// over) and stderr into a pipe.
struct LineChild {
  pid_t pid = -1;
  int err = -1;
  LineChild(const std::vector<std::string>& args, int lineFd, const std::string& cwd = "") {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(lineFd, 0);
      dup2(lineFd, 1);
      dup2(p[1], 2);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    err = p[0];
  }
  // Exit code and stderr, waiting at most `ms`.
  int Wait(std::string& text, int ms) {
    int status = -1;
    for (int i = 0; i < ms / 20 && waitpid(pid, &status, WNOHANG) == 0; ++i) poll(nullptr, 0, 20);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    text = sim::ReadUntilNone(err);
    close(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// The first child of `pid` (tarsel's transfer server), or -1.
pid_t ChildOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  in >> child;
  return in ? child : -1;
}

// With --events and --stdio the events take stderr, and it holds JSON only: a script reads
// every line as an object, the summary and tarsel's own errors included.
TEST(TarselOutput, StdioEventsStreamIsJsonOnly) {
  RequirePeer("/usr/bin/rz");
  sim::TempDir snd, rcv;
  const std::string data = sim::RandomBytes(20000, 5);
  sim::WriteFile(snd / "e.bin", data);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string mustHave;  // in one of the lines
  } cases[] = {
      {"into rz", {TarselBin(), "send", "--stdio", "--events", snd / "e.bin"}, 0,
       R"("event":"summary","files_ok":1,"files_failed":0,"files_skipped":0,"bytes":20000,)"},
      {"a usage error", {TarselBin(), "send", "--stdio", "--events", snd / "missing.bin"}, 2,
       R"("event":"error","text":"cannot open )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocatPeer peer(rcv.path, rcv / "tty", "rz -q -y", c.code == 0 ? 5000 : 0);
    ASSERT_TRUE(peer.Ready());
    int line = open((rcv / "tty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    LineChild t(c.args, line);
    close(line);
    std::string err;
    EXPECT_EQ(t.Wait(err, 30000), c.code) << err;
    bool found = false;
    for (const std::string& l : Lines(err)) {
      if (l.empty()) continue;
      EXPECT_TRUE(l.front() == '{' && l.back() == '}') << "not JSON: " << l;
      found |= l.find(c.mustHave) != std::string::npos;
    }
    EXPECT_TRUE(found) << err;
    if (c.code == 0) {
      peer.Wait(5000);
      EXPECT_EQ(sim::ReadFile(rcv / "e.bin"), data);
    }
  }
}

// A file skipped on purpose is counted apart and fails nothing: our receiver's --existing
// refuse against sz, and rz -p skipping a file tarsel sends. The existing file stays as it was.
TEST(TarselOutput, FilesSkippedOnPurposeAreCountedApart) {
  RequirePeer("/usr/bin/sz");
  struct Case {
    const char* name;
    bool tarselSends;
    const char* peer;
  } cases[] = {{"receive --existing refuse from sz", false, "sz -q a.bin b.bin"},
               {"send into rz -p", true, "rz -q -p"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::TempDir snd, rcv;
    sim::WriteFile(snd / "a.bin", sim::RandomBytes(3000, 1));
    sim::WriteFile(snd / "b.bin", sim::RandomBytes(2000, 2));
    sim::WriteFile(rcv / "a.bin", "old");
    const std::string& peerDir = c.tarselSends ? rcv.path : snd.path;
    SocatPeer peer(peerDir, peerDir + "/tty", c.peer, 5000);
    ASSERT_TRUE(peer.Ready());
    std::vector<std::string> args{TarselBin()};
    if (c.tarselSends) args.insert(args.end(), {"send", "-l", rcv / "tty", snd / "a.bin", snd / "b.bin"});
    else args.insert(args.end(), {"receive", "-l", snd / "tty", "-d", rcv.path, "--existing", "refuse"});
    ProcessResult r = RunProgram(args, 60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_NE(r.err.find("tarsel: 1 file ok, 0 failed, 1 skipped, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": complete"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a.bin skipped"), std::string::npos) << r.err;
    peer.Wait(5000);
    EXPECT_EQ(sim::ReadFile(rcv / "a.bin"), "old");
    EXPECT_EQ(sim::ReadFile(rcv / "b.bin"), sim::ReadFile(snd / "b.bin"));
  }
}

// A resume counts what moved in this session, not the part that was there: sz's file onto the
// first 40,000 of its 65,536 bytes.
TEST(TarselOutput, AResumeCountsWhatMoved) {
  RequirePeer("/usr/bin/sz");
  sim::TempDir snd, rcv;
  const std::string data = sim::RandomBytes(65536, 4);
  sim::WriteFile(snd / "r.bin", data);
  sim::WriteFile(rcv / "r.bin", data.substr(0, 40000));
  SocatPeer peer(snd.path, snd / "tty", "sz -q r.bin", 5000);
  ASSERT_TRUE(peer.Ready());
  ProcessResult r = RunProgram({TarselBin(), "receive", "-l", snd / "tty", "-d", rcv.path, "--existing", "resume"}, 60000);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.ExitCode(), 0) << r.err;
  EXPECT_EQ(sim::ReadFile(rcv / "r.bin"), data);
  EXPECT_NE(r.err.find("tarsel: 1 file ok, 0 failed, 24.9 KiB in "), std::string::npos) << r.err;  // 25,536 bytes
  EXPECT_NE(r.err.find("receive: r.bin done"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", 24.9 KiB in "), std::string::npos) << r.err;
  // Into a pipe the bar is CR-drawn; no bar holding only the label is left before the file's
  // line (a viewer that does not go back showed "receive:          receive: r.bin").
  EXPECT_EQ(r.err.find("receive: \r"), std::string::npos) << r.err;
}

// Only the base name goes on the wire, so a path of any length sends: into rz and rb, and
// through our own Kermit receiver, the file arrives under its own name.
TEST(TarselOutput, APathOver200BytesSends) {
  RequirePeer("/usr/bin/rz");
  sim::TempDir snd;
  std::string dir = snd.path;
  while (dir.size() < 230) {
    dir += "/" + std::string(50, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  const std::string path = dir + "/far-away.bin";
  ASSERT_GT(path.size(), 200u);
  const std::string data = sim::RandomBytes(5000, 9);
  sim::WriteFile(path, data);
  struct Case {
    const char* protocol;
    const char* peer;  // "" = tarsel loop
  } cases[] = {{"zmodem", "rz -q"}, {"ymodem", "rb -q"}, {"kermit", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    sim::TempDir rcv;
    ProcessResult r;
    if (*c.peer) {
      SocatPeer peer(rcv.path, rcv / "tty", c.peer, 5000);
      ASSERT_TRUE(peer.Ready());
      r = RunProgram({TarselBin(), "send", "-p", c.protocol, "-l", rcv / "tty", path}, 60000);
      peer.Wait(5000);
    } else {
      r = RunProgram({TarselBin(), "loop", "-p", c.protocol, "-d", rcv.path, path}, 60000);
    }
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(sim::ReadFile(rcv / "far-away.bin"), data) << r.err;
  }
}

// The transfer server killed under tarsel: tarsel, which still holds the line, sends the abort
// sequence, puts back the settings and file-status flags of the parent's line (--stdio: a
// parent that reads it blocking must find it blocking), says what happened and names the
// partial file instead of "0 files ok, 0 failed, 0 B".
TEST(TarselOutput, AKilledServerLeavesNoLooseEnds) {
  RequirePeer("/usr/bin/sz");
  const std::string abort = std::string(10, '\x18') + std::string(10, '\x08') + std::string(1, '\0');
  {
    SCOPED_TRACE("send --stdio, the test as the remote side");
    Pty pty;
    ASSERT_TRUE(pty.Open());
    int line = open(pty.slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // blocking, as a parent has it
    ASSERT_GE(line, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(line, &before), 0);
    LineChild t({TarselBin(), "send", "--stdio", "-p", "zmodem", "/etc/hostname"}, line);
    std::string seen;
    uint64_t until = host::MonotonicNs() + 10000000000ull;
    auto read = [&] {
      pollfd p{pty.master, POLLIN, 0};
      poll(&p, 1, 50);
      char buf[512];
      ssize_t n = ::read(pty.master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
    };
    while (seen.find("**\x18" "B") == std::string::npos && host::MonotonicNs() < until) read();
    ASSERT_NE(seen.find("**\x18" "B"), std::string::npos) << "the sender never started";
    pid_t server = ChildOf(t.pid);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    seen.clear();
    while (waitpid(t.pid, nullptr, WNOHANG) == 0 && host::MonotonicNs() < until + 10000000000ull) read();
    read();
    t.pid = -1;  // reaped above
    std::string err = sim::ReadUntilNone(t.err);
    close(t.err);
    EXPECT_NE(seen.find(abort), std::string::npos) << "no abort sequence after the kill";
    EXPECT_NE(err.find("the transfer server was killed (signal 9, SIGKILL) without a completion code"), std::string::npos)
        << err;
    EXPECT_EQ(fcntl(line, F_GETFL) & O_NONBLOCK, 0) << "the parent's line must be left blocking";
    termios after{};
    ASSERT_EQ(tcgetattr(line, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the parent's line settings must come back";
    close(line);
  }
  {
    SCOPED_TRACE("receive from sz, killed with a file in flight");
    sim::TempDir snd, rcv;
    // Large enough to be in flight when the kill comes, on a fast machine too.
    sim::WriteFile(snd / "big.bin", sim::RandomBytes(24u << 20, 3));
    SocatPeer peer(snd.path, snd / "tty", "sz -q big.bin", 2000);
    ASSERT_TRUE(peer.Ready());
    int line = open((snd / "tty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    LineChild t({TarselBin(), "receive", "--stdio", "-d", rcv.path}, line);
    struct stat st{};
    uint64_t until = host::MonotonicNs() + 20000000000ull;
    while ((stat((rcv / "big.bin").c_str(), &st) != 0 || st.st_size < (1 << 20)) && host::MonotonicNs() < until)
      poll(nullptr, 0, 5);
    ASSERT_GE(st.st_size, 1 << 20) << "the file never started to arrive";
    pid_t server = ChildOf(t.pid);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    std::string err;
    EXPECT_EQ(t.Wait(err, 20000), 1) << err;
    EXPECT_EQ(err.find("0 files ok, 0 failed"), std::string::npos) << err;
    EXPECT_NE(err.find("tarsel: 0 files ok, 1 failed, "), std::string::npos) << err;
    EXPECT_NE(err.find("; partial file kept: " + rcv.path + "/big.bin"), std::string::npos) << err;
    EXPECT_EQ(fcntl(line, F_GETFL) & O_NONBLOCK, 0) << "the parent's line must be left blocking";
    close(line);
  }
}

// A YModem-G receive that cannot write its first file (no room for any byte): the batch stops,
// the sender names the file it never came to, and the receiver names the empty file it left.
TEST(TarselOutput, AStoppedBatchNamesWhatWasNotSentAndTheEmptyFileKept) {
  sim::TempDir d;
  sim::WriteFile(d / "a.bin", sim::RandomBytes(3000, 1));
  sim::WriteFile(d / "b.bin", sim::RandomBytes(2000, 2));
  const std::string out = d / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ProcessResult r = RunProgram(
      {"/usr/bin/prlimit", "--fsize=0", TarselBin(), "loop", "-p", "ymodem-g", "-d", out, d / "a.bin", d / "b.bin"}, 60000);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.ExitCode(), 1) << r.err;
  EXPECT_NE(r.err.find("tarsel: send: not sent (the batch stopped before them): " + d / "b.bin"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", 1 not sent, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; partial file kept: " + out + "/a.bin (empty)"), std::string::npos) << r.err;
}

// Each command's --help lists what it takes: the receive-only Kermit name switch not under send,
// no protocol choice and no Kermit switches under bplus.
TEST(TarselOutput, HelpListsWhatTheCommandTakes) {
  struct Case {
    const char* command;
    std::vector<std::string> listed, absent;
  } cases[] = {
      {"send", {"--kermit-basic", "--prefix-all"}, {"--literal-names"}},
      {"receive", {"--literal-names", "--existing"}, {}},
      {"bplus", {"--existing", "--stdio"}, {"--protocol", "--kermit-basic", "--literal-names", "--prefix-all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ProcessResult r = RunProgram({TarselBin(), c.command, "--help"}, 10000);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    for (const std::string& o : c.listed) EXPECT_NE(r.out.find(o), std::string::npos) << o << "\n" << r.out;
    for (const std::string& o : c.absent) EXPECT_EQ(r.out.find(o), std::string::npos) << o << "\n" << r.out;
  }
}

}  // namespace
}  // namespace tarsel::e2e
