// Benchmarks of the serial port layer on a real pty, each side measured by its own rusage:
//   idle   CPU time of a 10-second CommGetByte wait with no input (the wait blocks in poll())
//   bulk   CPU seconds per MiB for 8 MiB through CommPutByte on one end, CommGetByte on the other
// Usage: comm_bench [idle|bulk|all] [--mib N] [--idle-seconds S]
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/posix_serial.h"
#include "platform/waiter.h"
#include "shell/serial_port.h"

using namespace tarsel;

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A session on `fd` with the production waiter, ready for the serial port layer.
struct Endpoint {
  explicit Endpoint(int fd) {
    s.waiter = &waiter;
    s.host = host.get();
    s.openPort = [fd](uint16_t) { return OpenPosixSerial(fd); };
    CommOpenPort(s);
  }
  std::unique_ptr<HostTransport> host = NoHostWindow();
  PollWaiter waiter;
  Session s;
};

void Idle(double seconds) {
  int m, sl;
  if (openpty(&m, &sl, nullptr, nullptr, nullptr) != 0) return;
  Endpoint e(sl);
  double c0 = CpuSeconds(), w0 = WallSeconds();
  int remaining = static_cast<int>(seconds * 1000);
  while (remaining > 0) {  // CommGetByte takes at most 65,535 ms
    int chunk = remaining > 60000 ? 60000 : remaining;
    CommGetByte(e.s, static_cast<uint16_t>(chunk));
    remaining -= chunk;
  }
  double cpu = CpuSeconds() - c0, wall = WallSeconds() - w0;
  std::printf("idle  CommGetByte wait %.1f s (wall %.2f s): CPU %.4f s\n", seconds, wall, cpu);
  close(m);
  close(sl);
}

void Bulk(int mib) {
  int m, sl;
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&m, &sl, nullptr, &raw, nullptr) != 0) return;
  const size_t total = static_cast<size_t>(mib) << 20;
  int report[2], done[2];  // writer -> reader: its CPU time; reader -> writer: all received
  if (pipe(report) != 0 || pipe(done) != 0) return;
  pid_t writer = fork();
  if (writer == 0) {
    close(sl);
    Endpoint e(m);
    double c0 = CpuSeconds();
    for (size_t i = 0; i < total; ++i) CommPutByte(e.s, static_cast<uint16_t>(i * 7));
    CommWaitDrained(e.s);
    double cpu = CpuSeconds() - c0;
    [[maybe_unused]] ssize_t w = write(report[1], &cpu, sizeof cpu);
    // Stay until the reader has everything: closing the master would hang up the pty.
    char b;
    [[maybe_unused]] ssize_t r = read(done[0], &b, 1);
    _exit(0);
  }
  close(m);
  Endpoint e(sl);
  double c0 = CpuSeconds(), w0 = WallSeconds();
  size_t got = 0, bad = 0;
  while (got < total) {
    int b = CommGetByte(e.s, 10000);
    if (b < 0) break;
    if (static_cast<uint8_t>(b) != static_cast<uint8_t>(got * 7)) ++bad;
    ++got;
  }
  double cpu = CpuSeconds() - c0, wall = WallSeconds() - w0;
  double writerCpu = 0;
  [[maybe_unused]] ssize_t r = read(report[0], &writerCpu, sizeof writerCpu);
  [[maybe_unused]] ssize_t w = write(done[1], "x", 1);
  waitpid(writer, nullptr, 0);
  double mibs = static_cast<double>(got) / (1 << 20);
  std::printf("bulk  %zu bytes (%zu wrong) in %.2f s wall, %.1f MiB/s\n", got, bad, wall, mibs / wall);
  std::printf("bulk  CommPutByte side: %.4f s CPU per MiB\n", writerCpu / mibs);
  std::printf("bulk  CommGetByte side: %.4f s CPU per MiB\n", cpu / mibs);
  close(sl);
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "all";
  int mib = 8;
  double idle = 10;
  for (int i = 2; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--idle-seconds")) idle = std::atof(argv[++i]);
  }
  if (what == "idle" || what == "all") Idle(idle);
  if (what == "bulk" || what == "all") Bulk(mib);
  return 0;
}
