// Shared pieces of the XModem/YModem simulated-line tests: temp dirs, files, the engine table.
#pragma once
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "harness/temp_dir.h"
#include "shell/session.h"
#include "xymodem/xymodem_engines.h"

namespace tarsel::sim {


inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

inline const EngineTable& XyTable() {
  static EngineTable t = [] {
    EngineTable e{};
    RegisterXyModemEngines(e);
    return e;
  }();
  return t;
}

inline const char* const kVariantNames[] = {"xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g"};

}  // namespace tarsel::sim
