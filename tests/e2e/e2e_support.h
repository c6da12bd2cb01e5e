// Helpers of the end-to-end tests: running a program with bounded waits, pty pairs.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/byte_relay.h"

namespace tarsel::e2e {

inline const char* XferBin() {
  const char* e = getenv("TARSEL_XFER_BIN");
  return e && *e ? e : TARSEL_XFER_BIN;
}
inline const char* TarselBin() {
  const char* e = getenv("TARSEL_BIN");
  return e && *e ? e : TARSEL_BIN;
}

struct ProcessResult {
  int status = -1;  // as waitpid reports it
  bool timedOut = false;
  std::string out, err;
  int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs argv with stdin from /dev/null (or `stdinFd`), collecting stdout and stderr, killed after
// `timeoutMs`. `linkFd` >= 0 is placed on fd 4 of the child.
inline ProcessResult RunProgram(const std::vector<std::string>& args, int timeoutMs = 20000, int linkFd = -1,
                         const std::string& cwd = "") {
  ProcessResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (linkFd >= 0) dup2(linkFd, 4);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  uint64_t deadline = host::MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    uint64_t now = host::MonotonicNs();
    if (now >= deadline) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    poll(fds, 2, static_cast<int>((deadline - now) / 1000000) + 1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i ? r.err : r.out).append(buf, static_cast<size_t>(n));
      else {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  waitpid(pid, &r.status, 0);
  return r;
}

struct Pty {
  int master = -1, slave = -1;
  std::string slaveName;
  bool Open() {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    slaveName = name;
    return true;
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

// A peer (lrzsz, run in `cwd`) on the far side of a pty that socat makes at `link`, on a socketpair
// so that the tool's exit flush cannot eat its last bytes. The destructor waits `graceMs` for it to
// end, then kills it.
struct SocatPeer {
  pid_t pid = -1;
  std::string link;
  int graceMs = 0;
  SocatPeer(const std::string& cwd, const std::string& linkPath, const std::string& command, int grace = 0)
      : link(linkPath), graceMs(grace) {
    pid = fork();
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(126);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string a = "pty,raw,echo=0,link=" + linkPath, b = "EXEC:" + command;
      execl("/usr/bin/socat", "socat", "-b65536", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  SocatPeer(const SocatPeer&) = delete;
  SocatPeer& operator=(const SocatPeer&) = delete;
  // Waits up to `ms` for the pty to appear.
  bool Ready(int ms = 5000) {
    for (int i = 0; i < ms / 20; ++i) {
      if (access(link.c_str(), F_OK) == 0) return true;
      poll(nullptr, 0, 20);
    }
    return access(link.c_str(), F_OK) == 0;
  }
  // The peer's exit status through socat, or -1 when it had to be killed after `ms`.
  int Wait(int ms) {
    int st = 0;
    for (int i = 0; i < ms / 20; ++i) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      poll(nullptr, 0, 20);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    pid = -1;
    return -1;
  }
  ~SocatPeer() {
    if (pid > 0) Wait(graceMs);
  }
};

}  // namespace tarsel::e2e
