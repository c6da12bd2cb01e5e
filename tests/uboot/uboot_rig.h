// A U-Boot boot loader in qemu for interop tests: Debian's u-boot-qemu image in
// qemu-system-arm -M virt, its serial console on a pty that the test drives and then hands to the
// program under test for a load command.
//
// Usage (one rig per test case; boot to the prompt takes about a second):
//
//   #include "tests/uboot/uboot_rig.h"
//   tarsel::uboot::UBootRig ub;
//   std::string why;
//   if (!tarsel::uboot::UBootRig::Installed(&why)) { if (getenv("CI")) FAIL() << why; GTEST_SKIP() << why; }
//   ASSERT_TRUE(ub.Boot(&why)) << why;                  // qemu up, autoboot stopped, at the "=> " prompt
//   ASSERT_TRUE(ub.Command("loady 0x40200000", "...")); // types the command, reads until U-Boot said "..."
//   // ub.Pty() is the console's pty: run the sender on it now, e.g.
//   //   tarsel send -p ymodem -l <ub.Pty()> file
//   // The rig keeps the pty open but reads nothing while the sender runs.
//   std::string said = ub.AwaitPrompt(20000);           // what U-Boot printed after the load, up to "=> "
//   std::optional<uint32_t> crc = ub.Crc32(tarsel::uboot::kLoadAddress, size);  // U-Boot's crc32 command
//   EXPECT_EQ(crc, tarsel::uboot::Crc32(bytes));        // the same CRC-32 computed here
//
// Load commands seen on this U-Boot (2023.01): `loadx ADDR` (XModem), `loady ADDR` (YModem), `loadb
// ADDR` (Kermit); each prints a "## Ready for binary (...) download" line and then waits for a
// sender. The rig never holds a lock on the pty (the sender under test may take one), and it kills
// its qemu when it goes out of scope.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace tarsel::uboot {

inline constexpr const char* kQemu = "/usr/bin/qemu-system-arm";
inline constexpr const char* kImage = "/usr/lib/u-boot/qemu_arm/u-boot.bin";
inline constexpr uint32_t kLoadAddress = 0x40200000;  // inside the 256 MiB of RAM, clear of U-Boot itself
inline constexpr const char* kPrompt = "\n=> ";  // at a line start: crc32 prints "==> " too

// CRC-32 as U-Boot's crc32 command prints it (reflected, polynomial 0xEDB88320, start and final
// inversion).
inline uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

class UBootRig {
 public:
  UBootRig() = default;
  UBootRig(const UBootRig&) = delete;
  UBootRig& operator=(const UBootRig&) = delete;
  ~UBootRig() { Stop(); }

  // True when qemu-system-arm and the U-Boot image are on the machine (./dev installs them).
  static bool Installed(std::string* why) {
    for (const char* p : {kQemu, kImage})
      if (access(p, R_OK) != 0) {
        *why = std::string(p) + " is missing (Debian packages qemu-system-arm, u-boot-qemu)";
        return false;
      }
    return true;
  }

  // Starts qemu, stops U-Boot's autoboot and waits for its prompt; false (and why) when that did
  // not happen within bootMs.
  bool Boot(std::string* why, int bootMs = 20000) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return Why(why, "pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execl(kQemu, kQemu, "-M", "virt", "-m", "256", "-nographic", "-display", "none", "-nic", "none",
            "-monitor", "none", "-bios", kImage, "-serial", "pty", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    qemuOut_ = out[0];
    if (pid_ < 0) return Why(why, "fork failed");
    // qemu names the pty it made: "char device redirected to /dev/pts/N (label serial0)".
    uint64_t until = NowMs() + static_cast<uint64_t>(bootMs);
    std::string said;
    size_t at;
    while ((at = said.find("/dev/pts/")) == std::string::npos || said.find(' ', at) == std::string::npos) {
      if (!ReadSome(qemuOut_, said, until)) return Why(why, "qemu named no pty: " + said);
    }
    pty_ = said.substr(at, said.find(' ', at) - at);
    console_ = open(pty_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console_ < 0) return Why(why, "cannot open " + pty_);
    termios t{};
    tcgetattr(console_, &t);
    cfmakeraw(&t);
    tcsetattr(console_, TCSANOW, &t);
    // "Hit any key to stop autoboot": a key at the countdown leaves U-Boot at its prompt.
    std::string boot;
    if (!ReadUntil("autoboot", until, &boot)) return Why(why, "no autoboot countdown: " + boot);
    if (write(console_, " ", 1) != 1) return Why(why, "cannot write to the console");
    if (!ReadUntil(kPrompt, until, &boot)) return Why(why, "no prompt: " + boot);
    return true;
  }

  // The console's pty, for the program under test.
  const std::string& Pty() const { return pty_; }

  // Types a command line and reads what U-Boot prints until `until` shows up (the echo included).
  // It reads byte by byte and stops right after that text, so what the command sends next (a
  // load command's start characters) stays on the line for the sender. Empty until: the prompt.
  bool Command(const std::string& line, const std::string& untilText = kPrompt, int ms = 5000,
               std::string* said = nullptr) {
    std::string typed = line + "\r";
    if (write(console_, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return false;
    std::string got;
    bool ok = ReadUntil(untilText, NowMs() + static_cast<uint64_t>(ms), &got);
    if (said) *said = got;
    return ok;
  }

  // Reads what U-Boot prints until its prompt comes back (after a load): the text, or what came
  // before the wait ran out.
  std::string AwaitPrompt(int ms, bool* ok = nullptr) {
    std::string got;
    bool found = ReadUntil(kPrompt, NowMs() + static_cast<uint64_t>(ms), &got);
    if (ok) *ok = found;
    return got;
  }

  // U-Boot's CRC-32 of `length` bytes of memory at `address` ("crc32 ADDR LEN" prints
  // "crc32 for ADDR ... ==> xxxxxxxx"); none when it printed no such line.
  std::optional<uint32_t> Crc32(uint32_t address, uint32_t length, std::string* said = nullptr) {
    char line[64];
    std::snprintf(line, sizeof line, "crc32 0x%x 0x%x", address, length);
    std::string got;
    if (!Command(line, kPrompt, 5000, &got)) {
      if (said) *said = got;
      return std::nullopt;
    }
    if (said) *said = got;
    size_t at = got.find("==> ");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<uint32_t>(std::strtoul(got.c_str() + at + 4, nullptr, 16));
  }

  // Kills qemu (the one this rig started) and closes the console.
  void Stop() {
    if (console_ >= 0) close(console_);
    if (qemuOut_ >= 0) close(qemuOut_);
    console_ = qemuOut_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  static uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }
  static bool Why(std::string* why, const std::string& text) {
    *why = text;
    return false;
  }
  // Appends what fd has (up to 4 KiB) within the deadline; false on a timeout or the end.
  static bool ReadSome(int fd, std::string& to, uint64_t until) {
    uint64_t now = NowMs();
    if (now >= until) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(until - now)) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    to.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Reads the console one byte at a time until text has arrived; appends everything to *got.
  bool ReadUntil(const std::string& text, uint64_t until, std::string* got) {
    size_t from = got->size();
    for (;;) {
      size_t tail = got->size() >= text.size() ? got->size() - text.size() : 0;
      if (got->size() > from && got->find(text, tail > from ? tail : from) != std::string::npos) return true;
      uint64_t now = NowMs();
      if (now >= until) return false;
      pollfd p{console_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(until - now)) <= 0) return false;
      char c;
      if (read(console_, &c, 1) != 1) return false;
      got->push_back(c);
    }
  }

  pid_t pid_ = -1;
  int qemuOut_ = -1;
  int console_ = -1;
  std::string pty_;
};

}  // namespace tarsel::uboot
