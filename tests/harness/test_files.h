// Whole files in and out, and seeded test data, for the tests and the benchmark.
#pragma once
// A guard as well: the headers are reached under more than one include path (tests/ and the top).
#ifndef TARSEL_TESTS_HARNESS_TEST_FILES_H
#define TARSEL_TESTS_HARNESS_TEST_FILES_H
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tarsel::sim {

// The file's bytes; "" when it cannot be opened.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's bytes into `out`; false (and `out` untouched) when it cannot be opened.
inline bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Creates or replaces the file with `bytes`. Throws when that fails, so that a test never runs
// against a fixture that is not there.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "writing " + path);
}

// What the fd gives until it ends, fails or (non-blocking) has nothing more now.
inline std::string ReadUntilNone(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// While it lives no file grows past `bytes` (RLIMIT_FSIZE, with SIGXFSZ ignored), for root too: a
// write past the limit fails with EFBIG, as on a full disk. Process-wide, so only for a test that
// writes nothing else that large meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) throw std::system_error(errno, std::generic_category(), "RLIMIT_FSIZE");
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
};

// n bytes from a Mersenne Twister seeded with `seed`: the same bytes on every run and machine.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

}  // namespace tarsel::sim

#endif  // TARSEL_TESTS_HARNESS_TEST_FILES_H
