// `tarsel send` into rz over a noisy simulated line (linesim: 11,520 B/s, one byte in 300 or 500
// damaged, seeded): a batch of 3,000 B + 33 B + an empty file must arrive whole, as sz delivers
// it. Each seed is its own test case, so they run side by side.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/e2e_support.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"

namespace tarsel::zmtest {
namespace {

namespace fs = std::filesystem;
using e2e::ProcessResult;
using e2e::RunProgram;
using e2e::TarselBin;

const std::string kLinesim = std::string(LINESIM_PY);

// corrupt stays text because it goes to linesim's command line unchanged. name becomes the suffix
// of the test case, so it must be unique and hold only letters, digits or underscores.
struct Noise {
  const char* name;
  const char* corrupt;
  int seed;
};

class ZmNoisyLine : public ::testing::TestWithParam<Noise> {
 protected:
  void SetUp() override {
    const bool have = fs::exists(kLinesim) && std::system("command -v socat >/dev/null && command -v rz >/dev/null") == 0;
    // On CI a missing tool fails the test, elsewhere it is skipped. Either way the macro returns
    // from SetUp and the test body does not run.
    if (!have) {
      if (std::getenv("CI")) FAIL() << "linesim, socat or rz is missing";
      GTEST_SKIP() << "linesim, socat or rz is missing";
    }
  }
};

// Starts args[0], looked up in PATH, with cwd as its directory and its standard streams on
// /dev/null. The child ends with 126 if cwd cannot be entered and 127 if the program cannot be
// run. The caller must reap the pid with WaitFor.
pid_t Spawn(const std::vector<std::string>& args, const std::string& cwd) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // execvp takes pointers to non-const char and a null at the end, so they point into a copy
    // that lives until the program is replaced.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Polls every 20 ms, so 5000 ms means 250 tries. Returns the exit status, -1 if a signal ended the
// child, or -2 if it had to be killed here; the last waitpid reaps it in that case too.
int WaitFor(pid_t pid, int ms) {
  int st = 0;
  for (int i = 0; i < ms / 20; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -2;
}

TEST_P(ZmNoisyLine, TarselSendIntoRzDeliversTheBatch) {
  const Noise& n = GetParam();
  sim::TempDir top;
  const std::string snd = top.path + "/snd", rcv = top.path + "/rcv", a = top.path + "/A", b = top.path + "/B";
  fs::create_directories(snd);
  fs::create_directories(rcv);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.bin", sim::RandomBytes(3000, 31)}, {"b.bin", sim::RandomBytes(33, 32)}, {"empty.bin", ""}};
  for (const auto& [name, content] : files) sim::WriteFile(snd + "/" + name, content);
  pid_t line = Spawn({"python3", kLinesim, "--a", a, "--b", b, "--rate", "11520", "--corrupt", n.corrupt, "--seed",
                      std::to_string(n.seed)},
                     top.path);
  // Both ends must exist before socat and the sender open them; the wait is at most 250 x 20 ms =
  // 5 s.
  for (int i = 0; i < 250 && !(fs::exists(a) && fs::exists(b)); ++i) usleep(20000);
  ASSERT_TRUE(fs::exists(a) && fs::exists(b)) << "linesim did not start";
  pid_t rz = Spawn({"socat", "-b65536", "GOPEN:" + b + ",raw,echo=0", "EXEC:rz -q"}, rcv);
  usleep(300000);  // the receiver first, as in a real session
  std::vector<std::string> args = {TarselBin(), "send", "-p", "zmodem", "-l", a, "-q"};
  for (const auto& f : files) args.push_back(snd + "/" + f.first);
  ProcessResult r = RunProgram(args, 240000);
  int rzStatus = WaitFor(rz, 60000);
  // The line must outlive rz, whose last exchange still passes through it, so it is stopped only
  // after rz has ended.
  kill(line, SIGTERM);
  WaitFor(line, 5000);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.ExitCode(), 0) << r.err;
  EXPECT_EQ(rzStatus, 0);
  for (const auto& [name, content] : files) EXPECT_TRUE(sim::ReadFile(rcv + "/" + name) == content) << name << "\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZmNoisyLine,
                         ::testing::Values(Noise{"OneIn300Seed8", "3e-3", 8}, Noise{"OneIn500Seed4", "2e-3", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarsel::zmtest
