// Fitting a file name into a buffer of the platform's name and path sizes.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarsel {

// `name` cut to at most `max` bytes from the middle of its stem, the cut marked with '~': its
// start and its extension stay ("a-very-long-report.txt" in 16 bytes: "a-very~eport.txt"), so the
// file still opens with the program its type calls for. An extension longer than a third of the
// room is not one worth keeping and the stem takes the whole name. A UTF-8 sequence is never split.
std::string FitFileName(std::string_view name, size_t max);

// The same in place, for a NUL-terminated buffer.
void FitFileNameInPlace(char* name, size_t max);

}  // namespace tarsel
