// The window on a display lives in a module of its own (tarsel-view-fltk.so, FLTK on X11), loaded
// only when a window is to be shown or a message box is needed: a server whose window stays hidden
// maps no toolkit, opens no display and reads no toolkit preferences, so it starts at once and
// cannot be held up by a display that does not answer.
//
// The module is built from the same tree as the server and exports one C function,
// kDisplayViewEntry, of type DisplayViewEntry. It returns a view whose ownership passes to the
// caller, or null with the reason written to `why` (no display, a display that did not answer in
// time, no font).
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "platform/progress_view.h"

namespace tarsel {

inline constexpr const char* kDisplayModuleName = "tarsel-view-fltk.so";
inline constexpr const char* kDisplayViewEntry = "TarselOpenDisplayView";
// Where an installed server finds the module, relative to its own directory (bin/).
inline constexpr const char* kDisplayModuleInstalledDir = "../lib/tarsel";

struct DisplayViewRequest {
  // Connecting to the display is given this long; the wait also ends when one of `wakeFds` turns
  // readable (a quit signal, the host's post), which is then left for the session to read.
  int connectTimeoutMs = 3000;
  int wakeFds[2] = {-1, -1};
  char* why = nullptr;  // filled with a NUL-terminated reason when no view is returned
  size_t whySize = 0;
};

// The reason given when DISPLAY is unset or empty (the module is then not even loaded).
inline constexpr const char* kNoDisplaySet = "DISPLAY is not set";

using DisplayViewEntry = ProgressView* (*)(const DisplayViewRequest*);

// Loads the module (from `modulePath`, or else beside the running program, then from the
// installed place) and opens the display view; null with `why` set when there is none.
std::unique_ptr<ProgressView> LoadDisplayView(const char* modulePath, const DisplayViewRequest& request, std::string& why);

}  // namespace tarsel
