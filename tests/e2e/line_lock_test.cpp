// UUCP lock files with the real tarsel on a pty: a line whose lock file names a live process is
// refused at once, naming the holder; a stale lock is replaced by ours for as long as we hold the
// line, and ours is gone afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "../harness/temp_dir.h"
#include "../harness/test_files.h"
#include "e2e_support.h"

namespace tarsel::e2e {
namespace {

namespace fs = std::filesystem;

std::string LockText(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));  // as minicom writes it
  return text;
}

// A process that stays alive until killed, and one that is gone (its PID reaped).
pid_t StartSleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}
pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// TARSEL_LOCK_DIR for the programs this test starts, taken back at the end.
struct LockDirEnv {
  explicit LockDirEnv(const std::string* dir) {
    if (dir) setenv("TARSEL_LOCK_DIR", dir->c_str(), 1);
    else unsetenv("TARSEL_LOCK_DIR");
  }
  ~LockDirEnv() { unsetenv("TARSEL_LOCK_DIR"); }
};

TEST(LineLock, ALiveHoldersLockRefusesTheLineAndAStaleOneIsReplaced) {
  sim::TempDir tmp;
  const std::string ownDir = tmp / "lock";
  fs::create_directories(ownDir);
  const bool realWritable = access("/run/lock", W_OK) == 0;
  struct Case {
    const char* what;
    const std::string* dir;  // null: the real /run/lock
    bool holderAlive;
  } cases[] = {
      {"live holder, own lock directory", &ownDir, true},
      {"stale lock, own lock directory", &ownDir, false},
      {"live holder, /run/lock", nullptr, true},
      {"stale lock, /run/lock", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.dir && !realWritable) {
      std::printf("/run/lock is not writable here: %s not run\n", c.what);
      continue;
    }
    Pty line;
    ASSERT_TRUE(line.Open());
    const std::string lock = (c.dir ? *c.dir : std::string("/run/lock")) + "/LCK.." + fs::path(line.slaveName).filename().string();
    pid_t holder = c.holderAlive ? StartSleeper() : DeadPid();
    ASSERT_GT(holder, 0);
    for (int i = 0; c.holderAlive && i < 100; ++i) {  // until the sleeper runs as "sleep"
      if (sim::ReadFile("/proc/" + std::to_string(holder) + "/comm") == "sleep\n") break;
      poll(nullptr, 0, 10);
    }
    sim::WriteFile(lock, LockText(holder));
    LockDirEnv env(c.dir);
    const uint64_t start = host::MonotonicNs();
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t tarsel = fork();
    if (tarsel == 0) {
      dup2(err[1], 2);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl(TarselBin(), TarselBin(), "receive", "-q", "-p", "zmodem", "-l", line.slaveName.c_str(), "-d",
            tmp.path.c_str(), "--start-timeout", "2", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    // While tarsel holds the line (it waits 2 s for a sender), the lock is ours.
    std::string during;
    for (int i = 0; !c.holderAlive && i < 100; ++i) {
      during = sim::ReadFile(lock);
      if (during == LockText(tarsel)) break;
      poll(nullptr, 0, 10);
    }
    int status = 0;
    waitpid(tarsel, &status, 0);
    const double seconds = (host::MonotonicNs() - start) / 1e9;
    std::string text = sim::ReadUntilNone(err[0]);
    close(err[0]);
    if (c.holderAlive) {
      EXPECT_LT(seconds, 5.0);
      EXPECT_NE(WEXITSTATUS(status), 0);
      EXPECT_NE(text.find(line.slaveName + " is in use by sleep (PID " + std::to_string(holder) + ", lock file " + lock),
                std::string::npos)
          << text;
      EXPECT_EQ(sim::ReadFile(lock), LockText(holder)) << "the holder's lock was touched";
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    } else {
      EXPECT_EQ(during, LockText(tarsel)) << "the stale lock was not replaced by ours";
      EXPECT_EQ(text.find("in use"), std::string::npos) << text;
      EXPECT_FALSE(fs::exists(lock)) << "our lock was left behind";
    }
    unlink(lock.c_str());
  }
}

}  // namespace
}  // namespace tarsel::e2e
