// The tarsel command line with the real server: clean failures while no engine exists, usage errors.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.h"

namespace tarsel::e2e {
namespace {

TEST(TarselCli, SessionsFailCleanlyWithoutAnEngine) {
  Pty pty;
  ASSERT_TRUE(pty.Open());
  char tmpl[] = "/tmp/tarsel-cli-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{TarselBin(), "send", "-p", "zmodem", "-l", pty.slaveName, "/etc/hostname"}, "no zmodem engine"},
      {{TarselBin(), "receive", "-p", "ymodem", "-l", pty.slaveName, "-d", tmpl}, "no ymodem engine"},
      {{TarselBin(), "loop"}, "sample.bin: not received"},
      {{TarselBin(), "loop", "-p", "xmodem", "-d", tmpl, "/etc/hostname"}, "/etc/hostname: not received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ProcessResult r = RunProgram(c.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("failed"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmpl));  // nothing was created for a transfer that did not run
  std::filesystem::remove_all(tmpl);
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
      {{TarselBin(), "loop", "-p", "bplus"}, 2, "not available"},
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

TEST(TarselCli, EventsAreJsonLinesOnStdout) {
  Pty pty;
  ASSERT_TRUE(pty.Open());
  ProcessResult r = RunProgram({TarselBin(), "send", "--events", "-q", "-p", "kermit", "-l", pty.slaveName, "/etc/hostname"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.ExitCode(), 1);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(r.out.substr(at, nl - at));
  ASSERT_GE(lines.size(), 6u) << r.out;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.front(), '{');
    EXPECT_EQ(l.back(), '}');
  }
  EXPECT_NE(lines[0].find(R"("event":"query","code":4,"answer":6)"), std::string::npos) << lines[0];
  EXPECT_NE(r.out.find(R"("event":"completion","code":13,"ok":false)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarsel::e2e
