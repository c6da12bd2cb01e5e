// Starting a tarsel-xfer server: the link socketpair, the line and the link on fixed fds, every
// other fd closed, the working directory chosen by the host.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarsel::host {

struct LaunchOptions {
  std::string serverPath;               // empty: FindServerBinary()
  int lineFd = -1;                      // becomes the server's fd 3 (kServerLineFd)
  std::vector<std::string> extraArgs;   // after the handle, e.g. "--pacing=off"
  std::string workDir;                  // empty: the host's own
};

struct LaunchedServer {
  pid_t pid = -1;
  int linkFd = -1;  // the host's end of the link (O_CLOEXEC); the caller owns it
};

// The server binary: $TARSEL_XFER if set, else "tarsel-xfer" beside this executable
// (/proc/self/exe), else "tarsel-xfer" on PATH.
std::string FindServerBinary();

// Creates the link, forks and execs the server as `server 4 [extraArgs...]` with the line on fd 3
// and its end of the link on fd 4; fds 0-2 stay, all others are closed. Returns false with a
// one-line `error` if the socketpair, the fork, the chdir or the exec failed (nothing left over).
[[nodiscard]] bool LaunchServer(const LaunchOptions& options, LaunchedServer& out, std::string& error);

// Waits for the server to end (bounded by `timeoutMs`, then it is killed) and returns its exit
// status as waitpid reports it, or -1.
int ReapServer(pid_t pid, int timeoutMs);

}  // namespace tarsel::host
