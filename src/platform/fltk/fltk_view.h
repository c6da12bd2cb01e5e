// The progress window on screen: an FLTK 1.3 view of the progress window model, laid out from the
// dialog templates in resources/ with the metrics of the dialog font (Liberation Sans 11 px, the
// 8 point sans-serif at 96 dpi, when it is installed; fontconfig's "sans" otherwise).
//
// The display is opened once, by the first MakeDisplayView. FLTK and Xlib end the program with
// exit(1) when no display can be opened, when fontconfig finds no font, and when the X server goes
// away; none of the three can happen here:
//   - no DISPLAY, or a display that cannot be opened (refused, unauthorised): headless view;
//   - no font at all: headless view;
//   - the X server lost mid-session: the view turns headless in place (fields are still taken,
//     boxes and beeps go to stderr), and its connection fd, which the session's waiter watches, is
//     replaced by one that never becomes readable, so the waits still block.
// X protocol errors are ignored rather than fatal.
#pragma once
#include <memory>

#include "platform/progress_view.h"

namespace tarsel {

// The FLTK view when a display and a font are available, else the headless view.
std::unique_ptr<ProgressView> MakeDisplayView();

}  // namespace tarsel
