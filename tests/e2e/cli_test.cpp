// The tarsel command line with the real server: interruption, the loop, events, usage errors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstring>
#include <filesystem>
#include <fstream>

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
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) errText.append(buf, static_cast<size_t>(n));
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
  char dir[] = "/tmp/tarsel-pacing-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string argsFile = std::string(dir) + "/args", fake = std::string(dir) + "/fake-xfer";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\nprintf '%s|' \"$@\" >> " << argsFile << "\necho >> " << argsFile << "\n";
  }
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  setenv("TARSEL_XFER", fake.c_str(), 1);
  const std::string off = "4|--pacing=off|--progress-interval=100|--zmodem-window=receiver|\n",
                    on = "4|--progress-interval=100|--zmodem-window=receiver|\n";
  struct Case {
    std::vector<std::string> args;
    std::string serverArgs;  // one line per server started
  } cases[] = {
      {{"send", "--stdio", "/etc/hostname"}, off},
      {{"send", "--stdio", "--paced", "/etc/hostname"}, on},
      {{"send", "--stdio", "--fast", "/etc/hostname"}, off},
      {{"receive", "--stdio", "-d", dir}, off},
      {{"receive", "--stdio", "-d", dir, "--paced"}, on},
      {{"loop", "-p", "ymodem", "/etc/hostname"}, off + off},
      {{"loop", "-p", "kermit", "--paced", "/etc/hostname"}, on + on},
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
    std::ifstream in(argsFile);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.serverArgs) << r.err;
  }
  ProcessResult both = RunProgram({TarselBin(), "send", "--stdio", "--paced", "--fast", "/etc/hostname"}, 10000);
  EXPECT_EQ(both.ExitCode(), 2) << both.err;
  unsetenv("TARSEL_XFER");
  std::filesystem::remove_all(dir);
}

// The server's progress reports to tarsel are coalesced; the last one of each file always arrives
// before the file's outcome. A stand-in starts the real server with a minute between reports
// (tarsel's own interval is 100 ms), so a report after the first of a file reaches tarsel only
// because another message follows it: two reports in a row are the file's first and the one held
// behind it, and the last report of each file is the whole file.
TEST(TarselCli, CoalescedProgressEndsEachFileWithItsLastReport) {
  char dir[] = "/tmp/tarsel-reports-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string wrapper = std::string(dir) + "/xfer";
  {
    std::ofstream f(wrapper);
    f << "#!/bin/sh\nexec " << XferBin() << " \"$@\" --progress-interval=60000\n";
  }
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  const long sizes[] = {65536 + 100, 3000};
  std::vector<std::string> files;
  for (int i = 0; i < 2; ++i) {
    files.push_back(std::string(dir) + "/f" + std::to_string(i) + ".bin");
    std::ofstream f(files.back(), std::ios::binary);
    for (long k = 0; k < sizes[i]; ++k) f.put(static_cast<char>((k * 7 + i) & 0xFF));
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
  std::filesystem::remove_all(dir);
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
      {{TarselBin(), "send", "-p", "zmodem", "-l", "/dev/null", longPath}, 2, "longer than 191 bytes"},
      {{TarselBin(), "send", "-p", "zmodem", "/etc/hostname"}, 2, "no line: give -l DEVICE or --stdio"},
      {{TarselBin(), "receive", "--existing", "clobber", "--stdio"}, 2, "unknown --existing policy 'clobber'"},
      {{TarselBin()}, 2, ""},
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

}  // namespace
}  // namespace tarsel::e2e
