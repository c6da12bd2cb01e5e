#include "host/server_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/host_session.h"

namespace tarsel::host {
namespace {

// Reports a failure of the child between fork and exec through the status pipe: the step and errno.
[[noreturn]] void ChildFail(int statusFd, int step) {
  int msg[2] = {step, errno};
  ssize_t ignored = write(statusFd, msg, sizeof msg);
  (void)ignored;
  _exit(127);
}

enum ChildStep { kStepDup = 1, kStepChdir = 2, kStepExec = 3 };

}  // namespace

std::string FindServerBinary() {
  if (const char* env = std::getenv("TARSEL_XFER"); env && *env) return env;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos) {
      std::string candidate = dir.substr(0, slash + 1) + "tarsel-xfer";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "tarsel-xfer";
}

bool LaunchServer(const LaunchOptions& options, LaunchedServer& out, std::string& error) {
  std::string path = options.serverPath.empty() ? FindServerBinary() : options.serverPath;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error = std::string("cannot create the host link: ") + std::strerror(errno);
    return false;
  }
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  // Everything the child needs is prepared before the fork: after it only async-signal-safe calls.
  std::vector<std::string> args{path, std::to_string(kServerLinkFd)};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("cannot start the server: ") + std::strerror(errno);
    close(sv[0]);
    close(sv[1]);
    close(status[0]);
    close(status[1]);
    return false;
  }
  if (pid == 0) {
    // Move the line, the link and the status pipe above the target numbers first, so that dup2
    // onto 3 and 4 cannot clobber one of them.
    int line = fcntl(options.lineFd, F_DUPFD_CLOEXEC, 10);
    int link = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    int st = fcntl(status[1], F_DUPFD_CLOEXEC, 10);
    if (st < 0) _exit(127);
    if (line < 0 || link < 0) ChildFail(st, kStepDup);
    if (dup2(line, kServerLineFd) < 0 || dup2(link, kServerLinkFd) < 0) ChildFail(st, kStepDup);
    // Close everything above 4 except the status pipe (close-on-exec shuts it at the exec).
    for (int fd = kServerLinkFd + 1; fd < st; ++fd) close(fd);
    close_range(static_cast<unsigned>(st) + 1, ~0U, 0);
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) ChildFail(st, kStepChdir);
    signal(SIGPIPE, SIG_DFL);
    execv(path.c_str(), argv.data());
    if (errno == ENOENT && path.find('/') == std::string::npos) execvp(path.c_str(), argv.data());
    ChildFail(st, kStepExec);
  }
  close(sv[1]);
  close(status[1]);
  int msg[2] = {0, 0};
  ssize_t n;
  do n = read(status[0], msg, sizeof msg);
  while (n < 0 && errno == EINTR);
  close(status[0]);
  if (n == static_cast<ssize_t>(sizeof msg)) {
    waitpid(pid, nullptr, 0);
    close(sv[0]);
    const char* what = msg[0] == kStepChdir ? "cannot enter " : "cannot run ";
    error = what + (msg[0] == kStepChdir ? options.workDir : path) + ": " + std::strerror(msg[1]);
    return false;
  }
  out.pid = pid;
  out.linkFd = sv[0];
  return true;
}

int ReapServer(pid_t pid, int timeoutMs) {
  if (pid <= 0) return -1;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeoutMs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
    // No child-exit fd to poll here without a signal handler: sleep in short steps (bounded).
    poll(nullptr, 0, 10);
  }
}

}  // namespace tarsel::host
