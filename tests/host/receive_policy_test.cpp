#include "host/receive_policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"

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
      {"...", "..."},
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

TEST_F(PolicyDir, RenameStaysWithinTheServersBuffer) {
  // Kermit's path buffer holds 49 characters: a long name is cut before the suffix, never after.
  std::string longName(60, 'k');
  PolicyDecision d = Decide(longName, ExistingPolicy::kRename, 49);
  EXPECT_EQ(d.path, std::string(49, 'k'));
  Write(std::string(49, 'k'), "x");
  d = Decide(longName, ExistingPolicy::kRename, 49);
  EXPECT_EQ(d.path, std::string(47, 'k') + ".1");
}

TEST_F(PolicyDir, OverwriteRemovesOnlyARegularFile) {
  Write("b.txt", "old contents");
  PolicyDecision d = Decide("b.txt", ExistingPolicy::kOverwrite);
  EXPECT_EQ(d.path, "b.txt");
  EXPECT_TRUE(d.removed);
  EXPECT_FALSE(std::filesystem::exists(dir + "/b.txt"));  // gone, so no engine can append to it
  // A directory of that name is never removed: the file gets a new name.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  d = Decide("sub", ExistingPolicy::kOverwrite);
  EXPECT_EQ(d.path, "sub.1");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/sub"));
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
