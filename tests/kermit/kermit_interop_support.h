// Helpers of the Kermit tests against the real peers: temporary directories, background processes,
// waits for a pty link and for a process to hold it open, a socat pty pair.
#pragma once
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace tarsel::e2e {

struct Dir {
  std::string path;
  Dir() {
    char t[] = "/tmp/tkXXXXXX";
    path = mkdtemp(t);
    std::filesystem::create_directory(path + "/s");
    std::filesystem::create_directory(path + "/r");
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

inline std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A process in the background, its output in a file; killed if still running at the end.
struct Background {
  pid_t pid = -1;
  int status = -1;
  Background(const std::vector<std::string>& args, const std::string& cwd, const std::string& log) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDONLY);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 0);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  // Waits for the exit (bounded); the exit code, or -1 when it had to be killed.
  int Wait(int timeoutMs) {
    uint64_t deadline = host::MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000;
    while (pid > 0) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (host::MonotonicNs() >= deadline) break;
      poll(nullptr, 0, 20);
    }
    Kill();
    return -1;
  }
  void Kill() {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Background() { Kill(); }
};

// Waits until `path` exists (a socat link), bounded.
inline bool WaitForPath(const std::string& path, int timeoutMs) {
  uint64_t deadline = host::MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000;
  struct stat st;
  while (stat(path.c_str(), &st) != 0) {
    if (host::MonotonicNs() >= deadline) return false;
    poll(nullptr, 0, 10);
  }
  return true;
}

// Waits until process `pid` (or a child of it) has the device behind `link` open, bounded.
inline bool WaitForOpen(pid_t pid, const std::string& link, int timeoutMs) {
  char real[PATH_MAX];
  if (!realpath(link.c_str(), real)) return false;
  uint64_t deadline = host::MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000;
  for (;;) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
      bool found = false;
      while (dirent* e = readdir(d)) {
        char target[PATH_MAX];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) {
          target[n] = '\0';
          found = found || std::strcmp(target, real) == 0;
        }
      }
      closedir(d);
      if (found) return true;
    }
    if (host::MonotonicNs() >= deadline) return false;
    poll(nullptr, 0, 10);
  }
}

inline std::string Show(const ProcessResult& r) { return r.out + r.err; }

// A socat pty pair: C-Kermit takes one end with `set line`, we take the other.
struct PtyPair {
  std::string a, b;
  std::unique_ptr<Background> socat;
  explicit PtyPair(const Dir& d) : a(d.path + "/pa"), b(d.path + "/pb") {
    socat = std::make_unique<Background>(
        std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, d.path,
        d.path + "/socat.log");
  }
  bool Ready() { return WaitForPath(a, 5000) && WaitForPath(b, 5000); }
};


}  // namespace tarsel::e2e
