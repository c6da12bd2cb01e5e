#include "host/server_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "host/host_session.h"

namespace tarsel::host {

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
  // Everything is prepared here and the child only runs the file actions: posix_spawn starts it
  // without copying this process (a fork of tarsel cost more than the server's whole start-up).
  std::vector<std::string> args{path, std::to_string(kServerLinkFd)};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The line and the link above the target numbers first, so that placing them on 3 and 4 cannot
  // clobber one of them; everything else above 4 is closed in the child.
  int line = fcntl(options.lineFd, F_DUPFD_CLOEXEC, 10);
  int link = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  close(sv[1]);
  int rc = line < 0 || link < 0 ? errno : 0;
  pid_t pid = -1;
  if (rc == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, line, kServerLineFd);
    posix_spawn_file_actions_adddup2(&actions, link, kServerLinkFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kServerLinkFd + 1);
    if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    sigset_t defaults;  // tarsel ignores SIGPIPE; the server starts with the default
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    if (rc == ENOENT && path.find('/') == std::string::npos)
      rc = posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  if (line >= 0) close(line);
  if (link >= 0) close(link);
  if (rc != 0) {
    close(sv[0]);
    // The child's chdir and exec fail alike: a directory that cannot be entered is named.
    bool dirFailed = !options.workDir.empty() && access(options.workDir.c_str(), X_OK) != 0;
    error = (dirFailed ? "cannot enter " + options.workDir : "cannot run " + path) + ": " + std::strerror(rc);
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
