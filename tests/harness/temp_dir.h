// A fresh directory under /tmp for one test, removed with everything below it at the end. The name
// is short: receive path buffers are as small as 50 bytes.
#pragma once
// A guard as well: the headers are reached under more than one include path (tests/ and the top).
#ifndef TARSEL_TESTS_HARNESS_TEMP_DIR_H
#define TARSEL_TESTS_HARNESS_TEMP_DIR_H
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarsel::sim {

struct TempDir {
  std::string path;
  // Throws when no directory can be made: a test must not go on with an empty path.
  TempDir() {
    char t[] = "/tmp/tsXXXXXX";
    if (!mkdtemp(t)) throw std::system_error(errno, std::generic_category(), "mkdtemp /tmp/tsXXXXXX");
    path = t;
  }
  // Errors are dropped: a destructor must not throw, and a leftover in /tmp fails no test.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  // The regular files directly in it.
  size_t Count() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(path)) n += e.is_regular_file();
    return n;
  }
};

}  // namespace tarsel::sim

#endif  // TARSEL_TESTS_HARNESS_TEMP_DIR_H
