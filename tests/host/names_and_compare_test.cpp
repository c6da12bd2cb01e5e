/*
 * Table-style checks of host helpers that need no session: protocol and window mode names, serial
 * line settings, comparison of a received file with its source, the check of files to send, and
 * the filter for text shown on a terminal. Each helper is called directly and judged by its return
 * value or the output it fills in.
 */
#include <gtest/gtest.h>

#include "host/line_open.h"
#include "host/progress_display.h"
#include "host/protocol_names.h"
#include "host/file_compare.h"
#include "host/run_commands.h"
#include "host/usage_checks.h"

namespace tarsel::host {
namespace {

// Names match in any case, and a single digit 0 to 7 also works; an empty optional means refused.
// The match is exact otherwise: "05" and "zmodem " with its trailing space both fail.
TEST(ProtocolNames, NamesAndCodes) {
  struct Case {
    std::string_view in;
    std::optional<uint16_t> code;
  } cases[] = {
      {"xmodem", 0}, {"xmodem-crc", 1}, {"xmodem-1k", 2}, {"ymodem", 3}, {"ymodem-g", 4},
      {"zmodem", 5}, {"kermit", 6},     {"bplus", 7},     {"ZModem", 5}, {"0", 0},
      {"7", 7},      {"8", {}},         {"-1", {}},       {"05", {}},    {"", {}},
      {"zmodem ", {}}, {"x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ParseProtocol(c.in), c.code);
  }
  EXPECT_EQ(ParseWindowMode("hidden"), 0);
  EXPECT_EQ(ParseWindowMode("normal"), 1);
  EXPECT_EQ(ParseWindowMode("modal"), 2);
  // Unlike protocols, window modes are not accepted as numbers.
  EXPECT_FALSE(ParseWindowMode("2"));
}

TEST(LineSettings, RawWithTheRequestedFrame) {
  termios tio{};
  // Start with the unwanted flags set, so the checks below prove they are cleared and not merely
  // absent.
  tio.c_iflag = IXON | IXOFF | ICRNL;
  tio.c_lflag = ICANON | ECHO | ISIG;
  tio.c_cflag = CRTSCTS | CSTOPB;
  LineSettings s;
  s.baud = 9600;
  s.dataBits = 7;
  s.parity = LineParity::kEven;
  ASSERT_TRUE(ApplyLineSettings(s, tio));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
  // PARENB without PARODD is even parity; the mask also shows that hardware flow control and the
  // second stop bit are gone.
  EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CRTSCTS | CSTOPB), static_cast<tcflag_t>(PARENB));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  // No termios speed constant exists for 12345, so the settings are refused rather than rounded.
  s.baud = 12345;
  EXPECT_FALSE(ApplyLineSettings(s, tio));
}

// Padding counts only if the whole tail is 0x1A: in "hello\x1a!" the final "!" makes both bytes
// extra. The offset in "differs" is zero-based, so "heLlo" differs from byte 2.
TEST(CompareReceived, XModemPaddingOnlyWhereAllowed) {
  std::string src = "hello";
  struct Case {
    const char* name;
    std::string got;
    bool padOk, match;
    std::string verdict;
  } cases[] = {
      {"identical", "hello", false, true, "identical"},
      {"padded", "hello\x1a\x1a\x1a", true, true, "identical, padded with 3 bytes of 0x1A"},
      {"padding not allowed", "hello\x1a", false, false, "the source plus 1 extra bytes"},
      {"not padding", "hello\x1a!", true, false, "the source plus 2 extra bytes"},
      {"short", "hel", true, false, "short: 3 of 5 bytes"},
      {"differs", "heLlo", true, false, "differs from byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string verdict;
    EXPECT_EQ(CompareReceived(src, c.got, c.padOk, verdict), c.match);
    EXPECT_EQ(verdict, c.verdict);
  }
}

TEST(CheckSendFiles, MissingLongAndNonRegular) {
  EXPECT_EQ(CheckSendFiles({"/nonexistent/x"}), "cannot open /nonexistent/x: No such file or directory");
  EXPECT_EQ(CheckSendFiles({"/tmp"}), "/tmp is not a regular file");
  // A long path is no error in itself (its file goes over as a short stand-in), a base name that
  // cannot fit even that is.
  std::string longName = "/" + std::string(191, 'a');
  EXPECT_NE(CheckSendFiles({longName}).find("file name longer than 167 bytes"), std::string::npos);
  // Repeated "./" builds a 213-character path that still opens /etc/hostname, so only its length
  // is unusual.
  std::string longDirs = "/";
  for (int i = 0; i < 100; ++i) longDirs += "./";
  longDirs += "etc/hostname";
  EXPECT_EQ(CheckSendFiles({longDirs}), "");
  EXPECT_EQ(CheckSendFiles({"/etc/hostname"}), "");
  EXPECT_EQ(CheckSendFiles({}), "no file to send");
}

}  // namespace
}  // namespace tarsel::host

namespace tarsel::host {
namespace {

TEST(ProgressText, RemoteControlCharactersNeverReachTheTerminal) {
  EXPECT_EQ(Printable("name\x1b]0;pwned\x07.bin"), "name?]0;pwned?.bin");
  EXPECT_EQ(Printable(std::string("a\0b\r\n\x7f", 6)), "a?b???");
  EXPECT_EQ(Printable("caf\xC3\xA9 100%"), "caf\xC3\xA9 100%") << "printable text, UTF-8 included, is kept";
  // C1 controls (CSI is 0x9B): as UTF-8 and as stray bytes; bytes inside a sequence stay.
  EXPECT_EQ(Printable("a\xC2\x9B" "2Jb"), "a?2Jb");
  // The literal is split because "\x9B2" would be read as one longer hex escape.
  EXPECT_EQ(Printable("a\x9B" "2J\x85"), "a?2J?");
  // The euro sign and the kana contain continuation bytes such as 0x82 that would be C1 controls
  // alone, so filtering byte by byte would damage them; U+00A0 lies just past the C1 range.
  EXPECT_EQ(Printable("\xE2\x82\xAC \xE3\x81\x82 \xC2\xA0"), "\xE2\x82\xAC \xE3\x81\x82 \xC2\xA0");
}

}  // namespace
}  // namespace tarsel::host
