// The file `tarsel loop` sends when it is given none.
#pragma once
#include <cstddef>
#include <string>

namespace tarsel::host {

inline constexpr size_t kSampleSize = 64 * 1024;

// Writes the embedded sample to `path`: 64 KiB of reproducible bytes that exercise every byte value
// and escapes (all 256 values first, then a fixed pseudo-random sequence). False when it cannot.
[[nodiscard]] bool WriteSample(const std::string& path);

}  // namespace tarsel::host
