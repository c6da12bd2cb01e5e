// The window manager's close request (WM_DELETE_WINDOW), as a click on a title bar's close box
// sends it: the GUI tests' way to close a window they did not create.
#pragma once
#include <X11/Xlib.h>

namespace tarsel::gui {

inline void SendWmDelete(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
}

}  // namespace tarsel::gui
