#include "host/receive_policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"
#include "platform/file_names.h"

namespace tarsel::host {
namespace {

class PolicyDir : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& content) { sim::WriteFile(tmp / name, content); }
  std::string Read(const std::string& name) { return sim::ReadFile(tmp / name); }
  PolicyDecision Decide(std::string_view name, ExistingPolicy p, size_t max = 127, bool resume = false) {
    return DecideReceivePath(dir, name, p, max, resume);
  }
  sim::TempDir tmp;
  const std::string dir = tmp.path;
};

TEST(SanitiseName, OneSafeComponent) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"report.txt", "report.txt"},
      {"C:\\DATA\\..\\REPORT.TXT", "REPORT.TXT"},
      {"dir/sub/file.bin", "file.bin"},
      {"a:b", "b"},
      {"dir/", "UNTITLED"},
      {"", "UNTITLED"},
      {".", "UNTITLED"},
      {"..", "UNTITLED"},
      {"../..", "UNTITLED"},
      {"...", "UNTITLED"},
      {"-", "UNTITLED"},
      {".bashrc", "bashrc"},          // leading dots and dashes would hide it or make it an option
      {"--rf .txt", "rf .txt"},
      {"-.-x", "x"},
      {"my file.txt", "my file.txt"},  // spaces and letters of any script stay
      {"r\xc3\xa9sum\xc3\xa9 \xc3\xbc.bin", "r\xc3\xa9sum\xc3\xa9 \xc3\xbc.bin"},
      {"a..b", "a..b"},
      {std::string_view("a\nb\x1b[1m\x7f", 8), "a_b_[1m_"},
      {std::string_view("x\0y", 3), "x_y"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(SanitiseName(c.in), c.out);
  }
}

TEST_F(PolicyDir, NewNameIsTakenAsItIs) {
  PolicyDecision d = Decide("fresh.bin", ExistingPolicy::kRefuse);
  EXPECT_EQ(d.path, "fresh.bin");
  EXPECT_FALSE(d.existed);
}

TEST_F(PolicyDir, RenamePicksTheFirstFreeNumber) {
  Write("a.txt", "old");
  EXPECT_EQ(Decide("a.txt", ExistingPolicy::kRename).path, "a.txt.1");
  Write("a.txt.1", "older");
  Write("a.txt.3", "x");
  EXPECT_EQ(Decide("a.txt", ExistingPolicy::kRename).path, "a.txt.2");
  EXPECT_EQ(Read("a.txt"), "old");  // nothing existing was touched
  // A dangling symlink is a taken name too: the engine would write through it.
  ASSERT_EQ(symlink("/nonexistent/target", (dir + "/link").c_str()), 0);
  EXPECT_EQ(Decide("link", ExistingPolicy::kRename).path, "link.1");
}

TEST_F(PolicyDir, LongNamesKeepTheirStartAndExtensionWithinTheServersBuffer) {
  // ZModem's and YModem's path buffers hold 127 characters, Kermit's 49: a long name loses the
  // middle of its stem, and a suffix comes after the cut, never into it.
  const std::string stem = "s" + std::string(238, 'm') + "e";  // 244 characters with ".txt"
  PolicyDecision d = Decide(stem + ".txt", ExistingPolicy::kRename, 127);
  EXPECT_EQ(d.path, "s" + std::string(60, 'm') + "~" + std::string(60, 'm') + "e.txt");
  EXPECT_EQ(d.path.size(), 127u);
  d = Decide(stem + ".txt", ExistingPolicy::kRename, 49);
  EXPECT_EQ(d.path.size(), 49u);
  EXPECT_TRUE(d.path.starts_with("smm") && d.path.ends_with("mme.txt") && d.path.find('~') != std::string::npos) << d.path;
  Write(d.path, "x");
  PolicyDecision again = Decide(stem + ".txt", ExistingPolicy::kRename, 49);
  EXPECT_EQ(again.path.size(), 49u);
  EXPECT_TRUE(again.path.ends_with("e.txt.1")) << again.path;
}

TEST_F(PolicyDir, OverwriteReceivesBesideTheOldFileUntilItIsComplete) {
  Write("b.txt", "old contents");
  PolicyDecision d = Decide("b.txt", ExistingPolicy::kOverwrite);
  EXPECT_EQ(d.path, "b.txt.part");
  EXPECT_EQ(d.replaces, "b.txt");
  EXPECT_EQ(Read("b.txt"), "old contents");  // untouched until the new one is complete
  Write("b.txt.part", "an earlier try");
  EXPECT_EQ(Decide("b.txt", ExistingPolicy::kOverwrite).path, "b.txt.part2");
  EXPECT_EQ(Read("b.txt.part"), "an earlier try");
  // A directory of that name is never replaced: the file gets a new name.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  d = Decide("sub", ExistingPolicy::kOverwrite);
  EXPECT_EQ(d.path, "sub.1");
  EXPECT_EQ(d.replaces, "");
  // A name at the buffer's limit keeps room for the suffix.
  const std::string full(49, 'f');
  Write(full, "old");
  d = Decide(full, ExistingPolicy::kOverwrite, 49);
  EXPECT_EQ(d.path.size(), 49u);
  EXPECT_TRUE(d.path.ends_with(".part")) << d.path;
  EXPECT_EQ(d.replaces, full);
}

TEST(FitFileName, CutsTheMiddleOfTheStem) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"short.txt", 20, "short.txt"},
      {"a-very-long-report.txt", 16, "a-very~eport.txt"},
      {"abcdefghij", 7, "abc~hij"},                                       // no extension
      {"x.averyveryverylongextension", 12, "x.aver~nsion"},               // not one worth keeping
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.txt", 12, "\xc3\xa9\xc3\xa9~\xc3\xa9.txt"},  // no split letters
      {".profile-of-someone", 8, ".pro~one"},                            // a leading dot is no extension
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = FitFileName(c.in, c.max);
    EXPECT_EQ(got, c.out);
    EXPECT_LE(got.size(), c.max);
  }
}

TEST_F(PolicyDir, RefuseHandsBackAnEmptyPath) {
  Write("c.txt", "keep me");
  PolicyDecision d = Decide("c.txt", ExistingPolicy::kRefuse);
  EXPECT_EQ(d.path, "");
  EXPECT_TRUE(d.existed);
  EXPECT_EQ(Read("c.txt"), "keep me");
}

TEST_F(PolicyDir, ResumeOnlyWhereTheProtocolResumes) {
  Write("d.bin", "part");
  EXPECT_EQ(Decide("d.bin", ExistingPolicy::kResume, 127, /*resume=*/true).path, "d.bin");
  EXPECT_EQ(Decide("d.bin", ExistingPolicy::kResume, 127, /*resume=*/false).path, "d.bin.1");
  EXPECT_EQ(Read("d.bin"), "part");
}

// A local file at least as long as the announced one is no partial copy of it: a name clash.
TEST_F(PolicyDir, ResumeOnlyOntoAShorterFile) {
  Write("d.bin", "part");  // 4 bytes
  struct Case {
    std::optional<uint64_t> announced;
    const char* path;
  } cases[] = {{5, "d.bin"}, {std::nullopt, "d.bin"}, {4, "d.bin.1"}, {3, "d.bin.1"}, {0, "d.bin.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced ? std::to_string(*c.announced) : "none");
    PolicyDecision d = DecideReceivePath(dir, "d.bin", ExistingPolicy::kResume, 127, true, c.announced);
    EXPECT_EQ(d.path, c.path);
    EXPECT_EQ(d.resume, std::string(c.path) == "d.bin");
  }
  EXPECT_EQ(Read("d.bin"), "part");
}

TEST(ExistingPolicyNames, ParseEveryNameAndRejectOthers) {
  for (ExistingPolicy p : {ExistingPolicy::kRename, ExistingPolicy::kOverwrite, ExistingPolicy::kResume,
                           ExistingPolicy::kRefuse})
    EXPECT_EQ(ParseExistingPolicy(ExistingPolicyName(p)), p);
  EXPECT_FALSE(ParseExistingPolicy("Rename"));
  EXPECT_FALSE(ParseExistingPolicy(""));
}

}  // namespace
}  // namespace tarsel::host
