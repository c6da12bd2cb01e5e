// Runs a program and appends its own resource use to a file: the wall time, user and system CPU
// seconds and peak memory from wait4(), i.e. the process and the children it reaped, not the
// caller. bench/bench.py puts it in front of every side of a transfer (inside socat for the peers,
// as TARSEL_XFER for our server), so each side is measured alone.
//
//   rusage_exec OUTFILE PROGRAM [ARGS...]
//   OUTFILE gets one line: "wall=S user=S sys=S maxrss_kb=N status=N"; the exit status is the program's.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

pid_t child = -1;

void Forward(int sig) {
  if (child > 0) kill(child, sig);
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rusage_exec OUTFILE PROGRAM [ARGS...]\n");
    return 2;
  }
  double start = Now();
  child = fork();
  if (child < 0) {
    std::perror("rusage_exec: fork");
    return 127;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::perror("rusage_exec: exec");
    _exit(127);
  }
  struct sigaction sa = {};
  sa.sa_handler = Forward;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  int status = 0;
  rusage ru = {};
  pid_t r;
  do r = wait4(child, &status, 0, &ru);
  while (r < 0 && errno == EINTR);
  double wall = Now() - start;
  if (FILE* f = std::fopen(argv[1], "a")) {
    std::fprintf(f, "wall=%.6f user=%.6f sys=%.6f maxrss_kb=%ld status=%d\n", wall, Seconds(ru.ru_utime),
                 Seconds(ru.ru_stime), ru.ru_maxrss, status);
    std::fclose(f);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
