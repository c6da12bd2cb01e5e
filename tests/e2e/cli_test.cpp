// The tarsel command line with the real server: interruption, the loop, events, usage errors.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"
#include "e2e_support.h"

namespace tarsel::e2e {
namespace {

// Ctrl-C in the middle of a transfer: the server tells the remote side (the 21-byte abort
// sequence), puts the line back, and tarsel exits 130.
TEST(TarselCli, InterruptedTransferTellsTheRemoteAndExits130) {
  Pty pty;
  ASSERT_TRUE(pty.Open());
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    execl(TarselBin(), TarselBin(), "send", "-q", "-p", "zmodem", "-l", pty.slaveName.c_str(), "/etc/hostname",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  // Wait until the sender has started talking (its first hex header), then interrupt it.
  std::string line;
  uint64_t deadline = host::MonotonicNs() + 20000000000ull;
  auto readLine = [&] {
    pollfd p{pty.master, POLLIN, 0};
    poll(&p, 1, 100);
    char buf[512];
    ssize_t n = read(pty.master, buf, sizeof buf);
    if (n > 0) line.append(buf, static_cast<size_t>(n));
  };
  while (line.find("**\x18" "B") == std::string::npos && host::MonotonicNs() < deadline) readLine();
  ASSERT_NE(line.find("**\x18" "B"), std::string::npos) << "the sender never started";
  kill(pid, SIGINT);
  const std::string abort = std::string(10, '\x18') + std::string(10, '\x08') + std::string(1, '\0');
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0 && host::MonotonicNs() < deadline) readLine();
  readLine();
  std::string errText;
  errText += sim::ReadUntilNone(err[0]);
  close(err[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "tarsel did not end";
  EXPECT_EQ(WEXITSTATUS(status), 130) << errText;
  ASSERT_GE(line.size(), abort.size());
  EXPECT_EQ(line.substr(line.size() - abort.size()), abort) << "the line must end with the abort sequence";
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

// The embedded default and a loop with --events: every notification is one JSON object a line.
TEST(TarselCli, LoopRunsAndEventsAreJsonLines) {
  ProcessResult plain = RunProgram({TarselBin(), "loop", "-q"}, 60000);
  ASSERT_FALSE(plain.timedOut);
  EXPECT_EQ(plain.ExitCode(), 0) << plain.err;
  EXPECT_NE(plain.err.find("identical"), std::string::npos) << plain.err;

  ProcessResult r = RunProgram({TarselBin(), "loop", "--events", "-q", "-p", "xmodem-1k", "--fast", "/etc/hostname"}, 60000);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.ExitCode(), 0) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(r.out.substr(at, nl - at));
  ASSERT_GE(lines.size(), 12u) << r.out;
  // The receiver starts first, as in a real session, and the sender takes its waiting "C".
  EXPECT_NE(lines[0].find(R"("session":"receive")"), std::string::npos) << lines[0];
  for (const std::string& l : lines) {
    EXPECT_EQ(l.front(), '{');
    EXPECT_EQ(l.back(), '}');
  }
  EXPECT_NE(r.out.find(R"("event":"query","code":4,"answer":2)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("event":"file_done")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("event":"completion","code":5,"ok":true)"), std::string::npos) << r.out;
}

// tarsel starts its servers without the prescribed pauses unless --paced asks for them; --fast,
// the old way to ask for no pauses, is still taken. A stand-in server writes down the arguments it
// was started with and ends at once (so tarsel itself fails the session: that is not the point here).
TEST(TarselCli, PacingArgumentsHandedToTheServer) {
  sim::TempDir tmp;
  const std::string dir = tmp.path;
  const std::string argsFile = tmp / "args", fake = tmp / "fake-xfer";
  sim::WriteFile(fake, "#!/bin/sh\nprintf '%s|' \"$@\" >> " + argsFile + "\necho >> " + argsFile + "\n");
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  setenv("TARSEL_XFER", fake.c_str(), 1);
  // The arguments tarsel gives every server, in their order: pacing, progress, ZModem's, the
  // receiver's modes, the cancel marker, Kermit's, the start wait.
  auto args = [](bool paced, bool receiver, const std::string& kermit, const std::string& start = "60") {
    return std::string("4|") + (paced ? "" : "--pacing=off|") +
           "--progress-interval=100|--zmodem-window=receiver|--file-mode=on|--zmodem-extensions|" +
           (receiver ? "--received-modes=on|" : "") + "--cancel-mark|" + kermit + "--start-timeout=" + start + "|\n";
  };
  const std::string off = args(false, false, ""), on = args(true, false, "");
  struct Case {
    std::vector<std::string> args;
    std::string serverArgs;  // one line per server started
  } cases[] = {
      {{"send", "--stdio", "/etc/hostname"}, off},
      {{"send", "--stdio", "--paced", "/etc/hostname"}, on},
      {{"send", "--stdio", "--fast", "/etc/hostname"}, off},
      // A receiver's files take the modes they arrive with.
      {{"receive", "--stdio", "-d", dir}, args(false, true, "")},
      {{"receive", "--stdio", "-d", dir, "--paced"}, args(true, true, "")},
      {{"loop", "-p", "ymodem", "/etc/hostname"}, args(false, true, "") + off},  // the receiver starts first
      // Kermit: its extensions unless --kermit-basic; names and prefixing as asked.
      {{"loop", "-p", "kermit", "--paced", "/etc/hostname"},
       args(true, true, "--kermit-extensions|") + args(true, false, "--kermit-extensions|")},
      {{"loop", "-p", "kermit", "--paced", "--kermit-basic", "/etc/hostname"}, args(true, true, "") + on},
      {{"receive", "--stdio", "-d", dir, "-p", "kermit", "--literal-names", "--prefix-all"},
       args(false, true, "--kermit-extensions|--kermit-names=literal|--kermit-prefix=all|")},
      // The receive engines wait as long as --start-timeout says.
      {{"receive", "--stdio", "-d", dir, "--start-timeout", "0"}, args(false, true, "", "0")},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    unlink(argsFile.c_str());
    std::vector<std::string> argv{TarselBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("-q");
    ProcessResult r = RunProgram(argv, 20000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(sim::ReadFile(argsFile), c.serverArgs) << r.err;
  }
  ProcessResult both = RunProgram({TarselBin(), "send", "--stdio", "--paced", "--fast", "/etc/hostname"}, 10000);
  EXPECT_EQ(both.ExitCode(), 2) << both.err;
  unsetenv("TARSEL_XFER");
}

// The server's progress reports to tarsel are coalesced; the last one of each file always arrives
// before the file's outcome. A stand-in starts the real server with a minute between reports
// (tarsel's own interval is 100 ms), so a report after the first of a file reaches tarsel only
// because another message follows it: two reports in a row are the file's first and the one held
// behind it, and the last report of each file is the whole file.
TEST(TarselCli, CoalescedProgressEndsEachFileWithItsLastReport) {
  sim::TempDir tmp;
  const std::string wrapper = tmp / "xfer";
  sim::WriteFile(wrapper, std::string("#!/bin/sh\nexec ") + XferBin() + " \"$@\" --progress-interval=60000\n");
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  const long sizes[] = {65536 + 100, 3000};
  std::vector<std::string> files;
  for (int i = 0; i < 2; ++i) {
    files.push_back(tmp / ("f" + std::to_string(i) + ".bin"));
    std::string bytes(static_cast<size_t>(sizes[i]), '\0');
    for (long k = 0; k < sizes[i]; ++k) bytes[static_cast<size_t>(k)] = static_cast<char>((k * 7 + i) & 0xFF);
    sim::WriteFile(files.back(), bytes);
  }
  setenv("TARSEL_XFER", wrapper.c_str(), 1);
  ProcessResult r = RunProgram({TarselBin(), "loop", "-q", "--events", "-p", "zmodem", files[0], files[1]}, 60000);
  unsetenv("TARSEL_XFER");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.ExitCode(), 0) << r.err;
  const std::string progress = "\"event\":\"bytes_done\",\"value\":";
  for (const char* session : {"send", "receive"}) {
    SCOPED_TRACE(session);
    const std::string tag = std::string("\"session\":\"") + session + "\"";
    std::vector<long> last;  // the last report of each file done
    long current = -1;       // the file's last report so far, -1: none yet
    int inRow = 0;           // reports in a row within the file
    int reports = 0;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string l = r.out.substr(at, nl - at);
      if (l.find(tag) == std::string::npos) continue;
      size_t v = l.find(progress);
      if (v != std::string::npos) {
        current = std::stol(l.substr(v + progress.size()));
        ++reports;
        ++inRow;
        EXPECT_TRUE(inRow == 1 || (inRow == 2 && reports == 2)) << "a report no message made go: " << l;
        continue;
      }
      inRow = 0;
      if (l.find("\"event\":\"file_info\"") != std::string::npos) reports = 0;
      if (l.find("\"event\":\"file_done\"") != std::string::npos) {
        last.push_back(current);
        current = -1;
      }
    }
    EXPECT_EQ(last, (std::vector<long>{sizes[0], sizes[1]})) << r.out;
  }
}

TEST(TarselCli, UsageErrorsExitTwoWithOneLine) {
  std::string longPath = "/tmp/" + std::string(190, 'a');
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{TarselBin(), "send", "-p", "nomodem", "-l", "/dev/null", "/etc/hostname"}, 2, "tarsel: unknown protocol 'nomodem'"},
      {{TarselBin(), "send", "-p", "8", "-l", "/dev/null", "/etc/hostname"}, 2, "tarsel: unknown protocol '8'"},
      {{TarselBin(), "send", "-p", "zmodem", "-l", "/dev/null", "/nonexistent.bin"}, 2,
       "tarsel: cannot open /nonexistent.bin: No such file or directory"},
      {{TarselBin(), "send", "-p", "zmodem", "-l", "/dev/null", longPath}, 2, "file name longer than 167 bytes"},
      {{TarselBin(), "send", "-b", "abc", "-l", "/dev/null", "/etc/hostname"}, 2,
       "tarsel: Could not convert: --baud = abc (tarsel send --help)"},
      // Options a command does not use are not taken (nor listed in its --help).
      {{TarselBin(), "send", "--literal-names", "--stdio", "/etc/hostname"}, 2,
       "tarsel: The following argument was not expected: --literal-names"},
      {{TarselBin(), "bplus", "--kermit-basic", "--stdio"}, 2, "tarsel: The following argument was not expected: --kermit-basic"},
      {{TarselBin(), "send", "-p", "zmodem", "/etc/hostname"}, 2, "no line: give -l DEVICE or --stdio"},
      {{TarselBin(), "receive", "--existing", "clobber", "--stdio"}, 2, "unknown --existing policy 'clobber'"},
      {{TarselBin()}, 2, ""},
      {{TarselBin(), "receive", "-p", "zmodem", "--stdio", "got.bin"}, 2,
       "tarsel: a file name is only taken by an XModem receive (zmodem stores the names the sender gives"},
      {{TarselBin(), "receive", "-p", "xmodem", "--stdio", "-d", "/tmp", "/tmp/got.bin"}, 2,
       "give the directory either with -d or in the file name, not both"},
      {{TarselBin(), "send", "-p", "zmodem", "-l", "/dev/ttyUSB9", "/etc/hostname"}, 1,
       "tarsel: cannot open /dev/ttyUSB9: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProcessResult r = RunProgram(c.args, 10000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// A line another program holds is refused with a clear message, exit 1, and its settings are left
// alone: the holder is a program with the line's flock (as terminal programs take it), or a
// second tarsel on the line.
TEST(TarselCli, ALineHeldByAnotherProgramIsRefused) {
  enum Holder { kFlock, kOtherTarsel };
  for (Holder holder : {kFlock, kOtherTarsel}) {
    SCOPED_TRACE(holder == kFlock ? "flock" : "another tarsel");
    Pty pty;
    ASSERT_TRUE(pty.Open());
    pid_t first = -1;
    int lockFd = -1;
    if (holder == kFlock) {
      lockFd = open(pty.slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(lockFd, 0);
      ASSERT_EQ(flock(lockFd, LOCK_EX | LOCK_NB), 0);
    } else {
      first = fork();
      if (first == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(TarselBin(), TarselBin(), "send", "-q", "-p", "zmodem", "-l", pty.slaveName.c_str(), "/etc/hostname",
              static_cast<char*>(nullptr));
        _exit(127);
      }
      // The first tarsel holds the line, set up, once its server talks (its first ZModem header).
      std::string seen;
      uint64_t until = host::MonotonicNs() + 10000000000ull;
      while (seen.find("**\x18" "B") == std::string::npos && host::MonotonicNs() < until) {
        pollfd p{pty.master, POLLIN, 0};
        poll(&p, 1, 100);
        char buf[256];
        ssize_t n = read(pty.master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      }
      ASSERT_NE(seen.find("**\x18" "B"), std::string::npos) << "the first tarsel never started";
    }
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    ProcessResult r = RunProgram({TarselBin(), "send", "-p", "zmodem", "-l", pty.slaveName, "/etc/hostname"}, 10000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 1) << r.err;
    // The second tarsel is named by the first one's lock file; a bare flock names nobody.
    const std::string by = holder == kFlock ? "another program" : "tarsel (PID " + std::to_string(first);
    EXPECT_NE(r.err.find("tarsel: " + pty.slaveName + " is in use by " + by), std::string::npos) << r.err;
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "a refused line must keep its settings";
    if (lockFd >= 0) close(lockFd);
    if (first > 0) {
      kill(first, SIGTERM);
      waitpid(first, nullptr, 0);
    }
  }
}

// The line of `text` that starts with `prefix`, or "".
std::string LineStarting(const std::string& text, const std::string& prefix) {
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) return text.substr(at, nl - at);
  }
  return "";
}

// A session that fails says why in words of what happened, and the summary's last word is the
// exit status's: no remote side (the start bound ends it), a file the receiver refused in a batch
// that went on, several files for XModem (a usage error).
TEST(TarselCli, FailureLinesAndSummaryWordsFollowTheOutcome) {
  Pty silent;
  ASSERT_TRUE(silent.Open());
  sim::TempDir d;
  sim::WriteFile(d / "a.bin", std::string(3000, 'a'));
  sim::WriteFile(d / "b.bin", std::string(2000, 'b'));
  std::string out = d / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  sim::WriteFile(out + "/a.bin", "old");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string says;     // a line of the output
    std::string summary;  // the start of the summary line ("" for none)
    std::string word;     // the end of that line
  } cases[] = {
      {"no remote side",
       {TarselBin(), "send", "-p", "xmodem-1k", "--start-timeout", "2", "-l", silent.slaveName, d / "a.bin"}, 1,
       "tarsel: send (xmodem-1k) gave up: no answer from the remote side within 2 s (--start-timeout)",
       "tarsel: 0 files ok, 1 failed, 0 B in ", ": failed"},
      {"the first line names the protocol",
       {TarselBin(), "send", "-p", "xmodem-1k", "--start-timeout", "1", "-l", silent.slaveName, d / "a.bin"}, 1,
       "send with xmodem-1k on " + silent.slaveName + " (115200 8N1)\n", "", ""},
      // Skipped as asked: no failure (the receiver's count and the sender's, as rz -p and sz count it).
      {"refused file",
       {TarselBin(), "loop", "-q", "-p", "zmodem", "--existing", "refuse", "-d", out, d / "a.bin", d / "b.bin"}, 0,
       "tarsel: send: 1 file ok, 0 failed, 1 skipped,", "tarsel: receive: 1 file ok, 0 failed, 1 skipped,", ": complete"},
      {"several files with xmodem", {TarselBin(), "send", "-p", "xmodem", "-l", silent.slaveName, d / "a.bin", d / "b.bin"},
       2, "tarsel: xmodem sends one file per session (the receiver takes one): use -p ymodem or -p zmodem", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = RunProgram(c.args, 30000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("engine"), std::string::npos) << r.err;
    if (!c.summary.empty()) {
      std::string line = LineStarting(r.err, c.summary);
      ASSERT_GE(line.size(), c.word.size()) << r.err;
      EXPECT_EQ(line.substr(line.size() - c.word.size()), c.word) << r.err;
    }
  }
  // The refused file is untouched; the other one arrived, and the loop compares it with its source.
  EXPECT_EQ(sim::ReadFile(out + "/a.bin"), "old");
  ProcessResult again =
      RunProgram({TarselBin(), "loop", "-q", "-p", "zmodem", "--existing", "refuse", "-d", out, d / "a.bin", d / "b.bin"}, 30000);
  EXPECT_NE(again.err.find("a.bin: skipped (it exists: --existing refuse)"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("b.bin: skipped (it exists: --existing refuse)"), std::string::npos) << again.err;
  EXPECT_EQ(again.ExitCode(), 0) << again.err;
}

// Ctrl-C while a file is arriving: the summary counts the bytes that came, says that the partial
// file was kept and where, and the word is "cancelled".
TEST(TarselCli, CancelledReceiveKeepsThePartialFileAndSaysSo) {
  sim::TempDir d;
  sim::WriteFile(d / "big.bin", std::string(200000, 'x'));
  std::string out = d / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    execl(TarselBin(), TarselBin(), "loop", "-q", "-p", "zmodem", "--rate", "20000", "-d", out.c_str(),
          (d / "big.bin").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  struct stat st{};
  std::string got = out + "/big.bin";
  uint64_t deadline = host::MonotonicNs() + 20000000000ull;
  while ((stat(got.c_str(), &st) != 0 || st.st_size < 20000) && host::MonotonicNs() < deadline) poll(nullptr, 0, 50);
  ASSERT_GE(st.st_size, 20000) << "the file never started to arrive";
  kill(pid, SIGINT);
  std::string text;
  text += sim::ReadUntilNone(err[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130) << text;
  ASSERT_EQ(stat(got.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_LT(st.st_size, 200000);
  size_t at = text.find("tarsel: receive: 0 files ok, 1 failed, ");
  ASSERT_NE(at, std::string::npos) << text;
  std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find(": cancelled; partial file kept: " + got), std::string::npos) << line;
  EXPECT_EQ(line.find(" 0 B in"), std::string::npos) << "the bytes that came must be counted: " << line;
}

// The peer's pty is there when the constructor returns; the peer gets 5 s to end.
struct PeerOnPty : SocatPeer {
  PeerOnPty(const std::string& cwd, const std::string& link, const std::string& command)
      : SocatPeer(cwd, link, command, 5000) {
    Ready();
  }
};

void RequirePeer(const char* path) {
  if (access(path, X_OK) == 0 && access("/usr/bin/socat", X_OK) == 0) return;
  if (getenv("CI")) FAIL() << path << " or socat is missing";
  GTEST_SKIP() << path << " or socat is not installed";
}

// An XModem receive is stored under the name the user gives (as `rx FILE`), the policy for
// existing files applies, and the stored name is said even with -q, also when none was given.
TEST(TarselCli, XModemReceiveTakesANameAndSaysWhereTheFileWent) {
  RequirePeer("/usr/bin/sx");
  struct Case {
    const char* name;
    bool existing;             // a file of that name is there already
    bool withDir;              // NAME carries the directory instead of -d
    const char* stored;        // where the file goes, relative to the destination
  } cases[] = {
      {"got.bin", false, false, "got.bin"},
      {"got.bin", true, false, "got.bin.1"},
      {"", false, false, "UNTITLED.000"},
      {"got.bin", false, true, "got.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.existing ? " existing" : "") + (c.withDir ? " in NAME" : ""));
    sim::TempDir snd, rcv;
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    sim::WriteFile(snd / "a.bin", data);
    if (c.existing) sim::WriteFile(rcv / c.name, "old");
    PeerOnPty peer(snd.path, snd / "tty", "sx -q -k a.bin");
    std::vector<std::string> args = {TarselBin(), "receive", "-q", "-p", "xmodem-1k", "-l", snd / "tty"};
    if (c.withDir) args.push_back(rcv / c.name);
    else {
      args.insert(args.end(), {"-d", rcv.path});
      if (*c.name) args.push_back(c.name);
    }
    ProcessResult r = RunProgram(args, 60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_NE(r.err.find(std::string("receive: stored as ") + c.stored), std::string::npos) << r.err;
    std::string got = sim::ReadFile(rcv / c.stored);
    ASSERT_GE(got.size(), data.size());
    EXPECT_EQ(got.substr(0, data.size()), data);
    if (c.existing) {
      EXPECT_EQ(sim::ReadFile(rcv / c.name), "old");
    }
  }
}

// Files from sz and sb keep the sender's modification time (2001 here), shown as a date; the raw
// number never reaches the output.
TEST(TarselCli, ReceivedFilesKeepTheSendersTime) {
  RequirePeer("/usr/bin/sz");
  constexpr time_t kTime = 988885230;  // 2001-05-03 10:20:30 UTC
  struct Case {
    const char* peer;
    const char* protocol;
    bool arrivalTime;  // --arrival-time
  } cases[] = {{"sz -q t.bin", "zmodem", false}, {"sb -q t.bin", "ymodem", false}, {"sz -q t.bin", "zmodem", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + (c.arrivalTime ? " --arrival-time" : ""));
    sim::TempDir snd, rcv;
    sim::WriteFile(snd / "t.bin", std::string(5000, 't'));
    timespec times[2] = {{kTime, 0}, {kTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (snd / "t.bin").c_str(), times, 0), 0);
    PeerOnPty peer(snd.path, snd / "tty", c.peer);
    std::vector<std::string> args = {TarselBin(), "receive", "-p", c.protocol, "-l", snd / "tty", "-d", rcv.path};
    if (c.arrivalTime) args.push_back("--arrival-time");
    ProcessResult r = RunProgram(args, 60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    struct stat st{};
    ASSERT_EQ(stat((rcv / "t.bin").c_str(), &st), 0);
    if (c.arrivalTime) {
      EXPECT_GT(st.st_mtime, kTime + 86400);
      EXPECT_EQ(r.err.find("dated"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(st.st_mtime, kTime);
      EXPECT_NE(r.err.find("receive: t.bin done (dated 2001-05-0"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("filetime"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("988885230"), std::string::npos) << r.err;
  }
}

// Files tarsel sends by ZModem reach rz with their mode (the header carries it, as sz's does).
TEST(TarselCli, ZModemSendCarriesTheFileMode) {
  RequirePeer("/usr/bin/rz");
  for (mode_t mode : {0644, 0640}) {
    SCOPED_TRACE(mode);
    sim::TempDir snd, rcv;
    sim::WriteFile(snd / "m.bin", std::string(3000, 'm'));
    ASSERT_EQ(chmod((snd / "m.bin").c_str(), mode), 0);
    PeerOnPty peer(rcv.path, rcv / "tty", "rz -q");
    ProcessResult r = RunProgram({TarselBin(), "send", "-q", "-l", rcv / "tty", snd / "m.bin"}, 60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    struct stat st{};
    for (int i = 0; i < 100 && stat((rcv / "m.bin").c_str(), &st) != 0; ++i) poll(nullptr, 0, 20);
    ASSERT_EQ(stat((rcv / "m.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// Progress where stderr is not a terminal: into a pipe (what minicom shows in its window) one line
// redrawn with CR and no escape sequences; --progress lines gives whole lines; none gives none.
TEST(TarselCli, ProgressIntoAPipe) {
  sim::TempDir d;
  sim::WriteFile(d / "p.bin", std::string(90000, 'p'));
  struct Case {
    const char* mode;
    const char* rate;  // lines mode writes its first line after 5 s
    int minUpdates;    // progress texts ("(NN%)") at least
    bool carriageReturns;
  } cases[] = {{"auto", "45000", 3, true}, {"lines", "15000", 1, false}, {"none", "45000", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string out = d / (std::string("out-") + c.mode);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ProcessResult r = RunProgram(
        {TarselBin(), "loop", "-p", "zmodem", "--fast", "--rate", c.rate, "--progress", c.mode, "-d", out, d / "p.bin"},
        60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    int updates = 0;
    for (size_t at = 0; (at = r.err.find("%)", at)) != std::string::npos; ++at) ++updates;
    EXPECT_GE(updates, c.minUpdates) << r.err;
    if (c.minUpdates == 0) {
      EXPECT_EQ(updates, 0) << r.err;
    }
    EXPECT_EQ(r.err.find('\r') != std::string::npos, c.carriageReturns) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no escape sequences outside a terminal";
    EXPECT_NE(r.err.find("tarsel: receive: 1 file ok"), std::string::npos) << r.err;
    // Each side's done line gives the file's rate to the end the remote side confirmed: never
    // more than the cable carries, whatever the sender's queues took at the start.
    for (const char* side : {"send: p.bin done", "receive: p.bin done"}) {
      size_t at = r.err.find(side);
      ASSERT_NE(at, std::string::npos) << side << ": " << r.err;
      std::string done = r.err.substr(at, r.err.find('\n', at) - at);
      size_t open = done.rfind(" ("), unit = done.rfind(" KiB/s)");
      ASSERT_TRUE(open != std::string::npos && unit != std::string::npos && unit > open) << side << ": " << r.err;
      double kib = std::stod(done.substr(open + 2, unit - open - 2));
      const double line = std::stod(c.rate) / 1024;
      EXPECT_LE(kib, line * 1.02) << done;
      EXPECT_GE(kib, line * 0.7) << done;
    }
  }
}

// --version, an unknown subcommand, a destination that cannot take files (found before the line
// is touched, with the errno text), and a window asked for without a display (said once).
TEST(TarselCli, SmallCommandLineThings) {
  sim::TempDir d;
  std::string readOnly = d / "ro";
  ASSERT_EQ(mkdir(readOnly.c_str(), 0555), 0);
  ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
  std::vector<std::string> asOther;  // root writes anywhere: check the read-only directory as nobody
  if (geteuid() == 0) asOther = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> unwritable = asOther;
  for (const char* a : {"receive", "--stdio", "-d"}) unwritable.push_back(a);
  unwritable.push_back(readOnly);
  unwritable.insert(unwritable.begin() + static_cast<long>(asOther.size()), TarselBin());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out, err;  // parts of stdout and stderr
  } cases[] = {
      {"version", {TarselBin(), "--version"}, 0, "tarsel 0.", ""},
      {"unknown subcommand", {TarselBin(), "sned", "-l", "/dev/null", "x"}, 2, "",
       "tarsel: unknown subcommand 'sned' (use send, receive, loop"},
      {"no subcommand", {TarselBin()}, 2, "", "tarsel: a subcommand is required: send, receive, loop"},
      {"read-only destination", unwritable, 2, "", "tarsel: cannot write to " + readOnly + ": Permission denied"},
      {"destination is a file", {TarselBin(), "receive", "--stdio", "-d", "/etc/hostname"}, 2, "",
       "tarsel: cannot use /etc/hostname for received files: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = RunProgram(c.args, 10000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), c.code) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  unsetenv("DISPLAY");  // the child inherits it
  ProcessResult w = RunProgram({TarselBin(), "loop", "-q", "--window", "normal", "-p", "xmodem-1k", "/etc/hostname"}, 60000);
  EXPECT_EQ(w.ExitCode(), 0) << w.err;
  const std::string note = "no display (DISPLAY is not set)";
  size_t first = w.err.find(note);
  ASSERT_NE(first, std::string::npos) << w.err;
  EXPECT_EQ(w.err.find(note, first + 1), std::string::npos) << "said more than once: " << w.err;
}

// A received file that fails says why, though the server gives no reason: here the file-size limit.
TEST(TarselCli, AFailedReceivedFileSaysWhy) {
  sim::TempDir d;
  sim::WriteFile(d / "big", std::string(60000, 'b'));
  std::string out = d / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ProcessResult r = RunProgram(
      {"/usr/bin/prlimit", "--fsize=20000", TarselBin(), "loop", "-p", "zmodem", "--fast", "-d", out, d / "big"}, 60000);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.ExitCode(), 1) << r.err;
  EXPECT_NE(r.err.find("receive: big failed: Write error (File too large)"), std::string::npos) << r.err;
}

// --stdio on a device that a shell opened twice (`<DEV >DEV`: stdin read-only, stdout write-only),
// the way lrzsz is often run by hand: the transfer goes through, both ways.
TEST(TarselCli, StdioOnADeviceOpenedTwiceByTheShell) {
  RequirePeer("/usr/bin/rz");
  struct Case {
    const char* peer;  // the remote side, on the pty's far end
    const char* tarsel;
  } cases[] = {{"rz -q", "send -p zmodem"}, {"sz -q s.bin", "receive -p zmodem"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tarsel);
    sim::TempDir snd, rcv;
    std::string data(20000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 256);
    sim::WriteFile(snd / "s.bin", data);
    bool sending = std::string(c.tarsel).rfind("send", 0) == 0;
    const std::string& peerDir = sending ? rcv.path : snd.path;
    PeerOnPty peer(peerDir, peerDir + "/tty", c.peer);
    std::string tty = peerDir + "/tty";
    std::string cmd = std::string("exec ") + TarselBin() + " " + c.tarsel + " --stdio -q " +
                      (sending ? snd / "s.bin" : "-d " + rcv.path) + " <" + tty + " >" + tty;
    ProcessResult r = RunProgram({"/bin/sh", "-c", cmd}, 60000);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = sim::ReadFile(rcv / "s.bin");
      if (got.size() == data.size()) break;
      poll(nullptr, 0, 20);
    }
    EXPECT_EQ(got, data);
  }
}

}  // namespace
}  // namespace tarsel::e2e
