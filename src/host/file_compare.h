// What `tarsel loop` checks after a transfer: each received copy against its source.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/progress_display.h"

namespace tarsel::host {

// XModem pads the last block with 0x1A. Compares `received` with `source`: "identical",
// "identical, padded with N bytes of 0x1A" (only when `padOk`), or a text saying how they differ.
// Returns true when the contents match.
[[nodiscard]] bool CompareReceived(const std::string& source, const std::string& received, bool padOk, std::string& verdict);

// Compares each of `files` with its copy, in order: `receivedPaths[i]` (relative to `destDir`; empty
// when the file was refused) as the receiver reported it. Says one line per file, "tarsel: loop:
// FILE: VERDICT" with `note` appended to the verdict; true when every copy matches.
// With `refusedIsSkip` (--existing refuse) a refused file was skipped as asked: no mismatch.
// `shown` (null: `files`) holds the names to say for them.
bool CompareAndReport(const std::vector<std::string>& files, const std::vector<std::string>& receivedPaths,
                      const std::string& destDir, bool padOk, const std::string& note, ProgressDisplay& display,
                      bool refusedIsSkip = false, const std::vector<std::string>* shown = nullptr);

}  // namespace tarsel::host
