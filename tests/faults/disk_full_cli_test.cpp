// The real binaries under a file-size limit (prlimit, SIGXFSZ left at its default): the server must
// turn the limit into a failed write, not be killed by it, and the batch go on where it can.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "tests/e2e/e2e_support.h"

namespace tarsel::e2e {
namespace {

TEST(DiskFullCli, LoopUnderAFileSizeLimit) {
  struct Case {
    const char* protocol;
    const char* small;  // what the loop says of the second file
  } cases[] = {{"zmodem", "small: identical"}, {"kermit", "small: identical"}, {"ymodem", "small: not received"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    sim::TempDir d;
    sim::WriteFile(d / "big", std::string(60000, 'b'));
    sim::WriteFile(d / "small", std::string(3000, 's'));
    std::string out = d / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ProcessResult r = RunProgram({"/usr/bin/prlimit", "--fsize=20000", TarselBin(), "loop", "-p", c.protocol, "--fast",
                                  "-d", out, d / "big", d / "small"},
                                 60000);
    std::string all = r.out + r.err;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(all.find("without a completion code"), std::string::npos) << all;
    EXPECT_NE(all.find("big: short: 20000 of 60000 bytes"), std::string::npos) << all;
    EXPECT_NE(all.find(c.small), std::string::npos) << all;
    EXPECT_NE(all.find("receive: big failed"), std::string::npos) << all;
  }
}

// tarsel receive whose batch went on past a file it could not write: the exit status says the
// command failed (1), though the session itself ended with success.
TEST(DiskFullCli, ReceiveWithAFailedFileExitsOne) {
  sim::TempDir d;
  sim::WriteFile(d / "big", std::string(60000, 'b'));
  sim::WriteFile(d / "small", std::string(3000, 's'));
  std::string out = d / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::string send = std::string(TarselBin()) + " send -p zmodem --fast -q --stdio " + (d / "big") + " " + (d / "small");
  std::string receive = "cd " + out + " && /usr/bin/prlimit --fsize=20000 " + TarselBin() +
                        " receive -p zmodem --fast -q --stdio; echo $? > " + (d / "rc");
  ProcessResult r = RunProgram({"/usr/bin/socat", "EXEC:" + send, "SYSTEM:" + receive}, 60000);
  EXPECT_FALSE(r.timedOut);
  std::string rc;
  std::ifstream(d / "rc") >> rc;
  EXPECT_EQ(rc, "1") << r.err;
  struct stat st {};
  EXPECT_EQ(stat((out + "/small").c_str(), &st), 0) << "the batch went on";
  EXPECT_EQ(st.st_size, 3000);
}

}  // namespace
}  // namespace tarsel::e2e
