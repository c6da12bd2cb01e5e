// The progress window's model, kept whether or not a view shows it (progress_window.h updates it).
#pragma once
#include <cstdint>
#include <string>

namespace tarsel {

// The progress window model: what every control shows, whatever view (if any) is on screen.
struct ProgressWindow {
  uint32_t transferredBytes = 0;
  uint32_t totalBytes = 0;
  uint32_t fileClockStart = 0;

  bool exists = false;
  bool shown = false;
  int templateId = 0;
  uint16_t owner = 0;
  std::string title = "File Transfer";
  std::string fields[5];  // controls 101..105
  uint32_t barRepaints = 0;

  // The last progress report's fields (transferred, elapsed, block size) as numbers, while no
  // window on screen shows them: they are formatted when read or when the window is shown, not
  // for each of the thousands of reports a transfer makes.
  bool progressPending = false;
  uint32_t pendingBytes = 0, pendingSeconds = 0;
  uint16_t pendingBlock = 0;

  std::string& Field(int id) {
    if (progressPending) FormatPendingProgress();
    return fields[id - 101];
  }
  void FormatPendingProgress();  // progress_window.cpp
};

}  // namespace tarsel
