// The state of coalesced progress reports (host_link.h sends them).
#pragma once
#include <cstdint>

namespace tarsel {

// Coalesced progress reports, an extension a host asks for (--progress-interval=MS after the
// handle): a bytes-done report goes to the host at most every `intervalMs`; the one in between
// waits, replaced by each newer one, and goes out once its time has come or before any other
// message to the host, so the last report of a file always arrives, in order. The first report of
// each file goes at once. An empty status text that would only empty an empty status line again
// is not sent. With `intervalMs` 0 every report goes at once, as designed.
struct ReportCoalescing {
  uint32_t intervalMs = 0;
  bool held = false;  // a bytes-done report is waiting: `heldValue`
  uint32_t heldValue = 0;
  bool sentThisFile = false;
  uint32_t lastSentTick = 0;
  bool statusEmpty = false;  // the last status text the host got was the empty text
};

}  // namespace tarsel
