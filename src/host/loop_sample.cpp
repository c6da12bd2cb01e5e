/*
 * Generates the loop's test data from a fixed seed.
 */
#include "host/loop_sample.h"

#include <cstdint>
#include <fstream>

namespace tarsel::host {

bool WriteSample(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < kSampleSize; ++i) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23, as the low byte repeats every 256 steps.
    out.put(static_cast<char>(i < 256 ? i : (x >> 16)));
  }
  return static_cast<bool>(out);
}

}  // namespace tarsel::host
