// The window module: the FLTK 1.3 view of the progress window model, laid out from the dialog
// templates in resources/ with the metrics of the dialog font (Liberation Sans 11 px, the 8 point
// sans-serif at 96 dpi, when it is installed; fontconfig's "sans" otherwise). The server loads it
// only for a window that is shown or a message box (platform/display_module.h).
//
// The display is opened once, by the first call of the entry, and within a bounded time: Xlib's
// connect blocks until the server answers its connection set-up, which a stale forwarded display
// or a frozen X server never does. The connect therefore runs on a thread of its own, and the
// entry waits for it in poll() together with the session's quit pipe and host link; a display that
// has not answered in time (or a stop meanwhile) leaves that thread blocked where it is, never to be
// used, and the server goes on without a window. Nothing else runs on another thread.
//
// FLTK and Xlib end the program with exit(1) when no display can be opened, when fontconfig finds
// no font, and when the X server goes away; none of the three can happen here:
//   - no DISPLAY, or a display that cannot be opened (refused, unauthorised, silent): no view;
//   - no font at all: no view;
//   - the X server lost mid-session: the view turns headless in place (fields are still taken,
//     boxes and beeps go to stderr), and its connection fd, which the session's waiter watches, is
//     replaced by one that never becomes readable, so the waits still block.
// X protocol errors are ignored rather than fatal.
//
// Drawing follows the owner-draw rules of the dialog: every panel is a sunken frame (grey top and
// left edge, white right and bottom edge, solid interior) over the whole control in the button-face
// colour; the bar is two such frames, the unfilled part from x F in RGB 127,127,127 and the filled
// part from x 0, F - 1 wide, in RGB 0,0,127, clipped by the control. Static texts fill their control
// with the light-grey background and draw their text at its top, word-wrapped and cut by the control.
//
// Repaints: a text control is redrawn only when its text changes, the bar only when its filled
// pixel width changes, and then without erasing it first, as an owner-drawn button is: the column
// F - 1, which neither frame covers, keeps what was there. FLTK draws the damage at the next Pump,
// which every wait turn of the serial layer runs before it blocks, so "at once" means before the
// engine next waits for the line.
//
// Decisions of this view:
//   - The dialog font is 11 px (8 point at 96 dpi), whatever dpi the X server reports, so the
//     window has the designed size on every screen: 279 x 130 (template 2: 282 x 130) with
//     Liberation Sans, whose base units are 6 x 13.
//   - Every text shows whole. The dialog font here is wider than the one the templates were made
//     for ("Transfered:" is 57 px in a 54 px control, "00:00:01" 42 px in 39, "1234567 bytes" 73
//     px in 60), so the controls are sized for their texts (FitTexts): a label for its text, a
//     field for the widest it can show ("4294967295 bytes", "00:00:00", "65535"). Within a panel
//     the label column and the field column widen together, the panel with them, and everything
//     to its right moves over; the bar and the status line widen by the whole growth, "50%" stays
//     centred on the bar, "100%" and Cancel stay at the right. Nothing moves vertically, and with
//     texts that fit nothing changes. The status line is the one text still cut by its control.
//   - The owner (a host window) has no X window behind it, so the window is transient for nothing.
//     Template 2 marks itself to the window manager as a modal dialog (_NET_WM_WINDOW_TYPE_DIALOG,
//     _NET_WM_STATE_MODAL); without a window manager both templates look the same.
//   - A frame narrower than 3 px has no interior: nothing is painted for a width of 0 or less.
//   - A message box is modal and waits for the user (OK, Enter, Space, Escape or a close), like
//     the platform box it stands in for; it is not also written to stderr.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/display_module.h"
#include "resources/progress_dialogs.h"

namespace tarsel {
namespace {

using resources::DialogControl;
using resources::DialogControlKind;
using resources::DialogTemplate;

// ---- The display connection --------------------------------------------------------------------

struct GuiState {
  bool open = false;  // the display was opened and handed to FLTK
  bool dead = false;  // the X server went away; no more X calls from here on
  bool parked = false;
  Fl_Font font = FL_HELVETICA;
  int fontSize = 11;  // 8 point at 96 dpi (8 x 96 / 72 = 10.7); the server's own dpi is not used
};

GuiState& Gui() {
  static GuiState g;
  return g;
}

bool Alive() { return Gui().open && !Gui().dead; }

int IgnoreXError(::Display*, XErrorEvent*) { return 0; }
int QuietIoError(::Display*) { return 0; }
// Returning from the exit handler keeps Xlib from calling exit(1) (libX11 1.7 and later).
void IoErrorNoExit(::Display*, void*) { Gui().dead = true; }

// What fontconfig would give for `family`, or "" when it finds no font at all.
std::string MatchedFamily(const char* family) {
  FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  if (!p) return "";
  FcConfigSubstitute(nullptr, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult r;
  FcPattern* m = FcFontMatch(nullptr, p, &r);
  FcPatternDestroy(p);
  if (!m) return "";
  std::string out = "?";
  FcChar8* name = nullptr;
  if (FcPatternGetString(m, FC_FAMILY, 0, &name) == FcResultMatch && name) out = reinterpret_cast<const char*>(name);
  FcPatternDestroy(m);
  return out;
}

// XOpenDisplay on a thread of its own: the result and a byte on `done` when it returns. Left
// behind when the wait gives up, the record stays allocated for that thread.
struct PendingConnect {
  std::atomic<::Display*> dpy{nullptr};
  int done[2] = {-1, -1};
};

// The display named by DISPLAY, or null with the reason. Waits at most the request's time, and no
// longer than until one of its wake fds turns readable.
::Display* ConnectBounded(const DisplayViewRequest& r, const char* name, std::string& why) {
  auto* pending = new PendingConnect;
  if (pipe2(pending->done, O_CLOEXEC) != 0) {
    delete pending;
    why = "no pipe for the display connect";
    return nullptr;
  }
  std::thread([pending] {
    pending->dpy.store(XOpenDisplay(nullptr), std::memory_order_release);  // NULL rather than exit
    [[maybe_unused]] ssize_t n = write(pending->done[1], "x", 1);
  }).detach();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.connectTimeoutMs);
  for (;;) {
    pollfd fds[3] = {{pending->done[0], POLLIN, 0}, {r.wakeFds[0], POLLIN, 0}, {r.wakeFds[1], POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    int n = poll(fds, 3, left > 0 ? static_cast<int>(left) : 0);
    if (fds[0].revents & POLLIN) {
      ::Display* dpy = pending->dpy.load(std::memory_order_acquire);
      close(pending->done[0]);
      close(pending->done[1]);
      delete pending;  // the thread has written its byte and touches the record no more
      if (!dpy) why = std::string("the display \"") + name + "\" cannot be opened";
      return dpy;
    }
    if (n > 0 && ((fds[1].revents | fds[2].revents) & (POLLIN | POLLHUP | POLLERR))) {
      why = std::string("stopped while connecting to the display \"") + name + "\"";
      return nullptr;
    }
    if (left <= 0) {
      why = std::string("the display \"") + name + "\" did not answer within " + std::to_string(r.connectTimeoutMs) + " ms";
      return nullptr;
    }
  }
}

bool OpenDisplay(const DisplayViewRequest& r, std::string& why) {
  static bool tried = false;
  static std::string firstWhy;
  if (tried) {
    why = firstWhy;
    return Gui().open;
  }
  tried = true;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    why = firstWhy = kNoDisplaySet;
    return false;
  }
  ::Display* dpy = ConnectBounded(r, name, why);
  if (!dpy) {
    firstWhy = why;
    return false;
  }
  // FLTK ends the program at its first text measurement when fontconfig has no font at all.
  if (!FcInit() || MatchedFamily("sans").empty()) {
    XCloseDisplay(dpy);
    why = firstWhy = "fontconfig finds no font";
    return false;
  }
  fl_open_display(dpy);  // FLTK adopts the connection; it installs no error handlers of its own here
  XSetErrorHandler(IgnoreXError);
  XSetIOErrorHandler(QuietIoError);
  XSetIOErrorExitHandler(dpy, IoErrorNoExit, nullptr);
  GuiState& g = Gui();
  g.open = true;
  if (MatchedFamily("Liberation Sans") == "Liberation Sans") {
    Fl::set_font(FL_FREE_FONT, " Liberation Sans");  // the leading space is FLTK's style character
    g.font = FL_FREE_FONT;
  }
  Fl::scheme("none");
  Fl::background(192, 192, 192);
  Fl::foreground(0, 0, 0);
  return true;
}

// Once the server is gone its socket polls readable forever, and the session's waiter watches that
// fd number: put a pipe nobody writes to in its place, so the waits block again.
void ParkDeadConnection() {
  GuiState& g = Gui();
  if (g.parked || !fl_display) return;
  g.parked = true;
  int fd = ConnectionNumber(fl_display);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  dup3(p[0], fd, O_CLOEXEC);
  close(p[0]);  // p[1] stays open for the rest of the run, so the read end never sees EOF
}

// ---- Dialog units ------------------------------------------------------------------------------

// Dialog units to pixels the way the dialog manager maps them: the base width is the average width
// of the 52 letters, rounded, and the base height is the font's height.
struct DialogUnits {
  int baseX = 6, baseY = 13;
  int X(int dlu) const { return (dlu * baseX + 2) / 4; }
  int Y(int dlu) const { return (dlu * baseY + 4) / 8; }
};

DialogUnits MeasureDialogUnits() {
  fl_font(Gui().font, Gui().fontSize);
  DialogUnits u;
  int letters = static_cast<int>(std::lround(fl_width("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")));
  u.baseX = std::max(1, (letters / 26 + 1) / 2);
  u.baseY = std::max(1, fl_height());
  return u;
}

// ---- Painting ----------------------------------------------------------------------------------

const Fl_Color kLightGrey = fl_rgb_color(192, 192, 192);  // LTGRAY_BRUSH, every background
const Fl_Color kButtonFace = fl_rgb_color(192, 192, 192);  // COLOR_BTNFACE of the standard colours
const Fl_Color kEdgeGrey = fl_rgb_color(128, 128, 128);   // GRAY_BRUSH
const Fl_Color kEdgeWhite = fl_rgb_color(255, 255, 255);  // WHITE_BRUSH
const Fl_Color kBarUnfilled = fl_rgb_color(127, 127, 127);
const Fl_Color kBarFilled = fl_rgb_color(0, 0, 127);

struct Rect {
  int x, y, w, h;
};

// One pattern copy, cut to the control. 64-bit, so a bar far past its total still paints right.
void FillClipped(const Rect& clip, int64_t x, int64_t y, int64_t w, int64_t h) {
  int64_t l = std::max<int64_t>(x, clip.x), t = std::max<int64_t>(y, clip.y);
  int64_t r = std::min<int64_t>(x + w, int64_t{clip.x} + clip.w), b = std::min<int64_t>(y + h, int64_t{clip.y} + clip.h);
  if (r > l && b > t) fl_rectf(static_cast<int>(l), static_cast<int>(t), static_cast<int>(r - l), static_cast<int>(b - t));
}

void DrawSunkenFrame(const Rect& clip, int64_t x, int64_t y, int64_t w, int64_t h, Fl_Color colour) {
  if (w <= 0 || h <= 0) return;
  fl_color(kEdgeGrey);
  FillClipped(clip, x, y, w - 1, 1);  // top
  FillClipped(clip, x, y, 1, h - 1);  // left
  fl_color(kEdgeWhite);
  FillClipped(clip, x + w - 1, y, 1, h);  // right
  FillClipped(clip, x, y + h - 1, w, 1);  // bottom
  fl_color(colour);
  FillClipped(clip, x + 1, y + 1, w - 2, h - 2);
}

class Panel final : public Fl_Widget {
 public:
  Panel(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
  void draw() override { DrawSunkenFrame({x(), y(), w(), h()}, x(), y(), w(), h(), kButtonFace); }
  int handle(int) override { return 0; }  // disabled
};

class Bar final : public Fl_Widget {
 public:
  Bar(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
  void Set(uint32_t transferred, uint32_t total) {
    int64_t f = BarFilledWidth(w(), transferred, total);
    if (f == filled_) return;
    filled_ = f;
    redraw();
  }
  void draw() override {
    Rect clip{x(), y(), w(), h()};
    DrawSunkenFrame(clip, int64_t{x()} + filled_, y(), int64_t{w()} - filled_, h(), kBarUnfilled);
    DrawSunkenFrame(clip, x(), y(), filled_ - 1, h(), kBarFilled);
  }
  int handle(int) override { return 0; }  // disabled

 private:
  int64_t filled_ = 0;
};

class StaticText final : public Fl_Widget {
 public:
  StaticText(int x, int y, int w, int h, Fl_Align align, const char* text)
      : Fl_Widget(x, y, w, h), align_(align), text_(text) {}
  void Text(const std::string& t) {
    if (t == text_) return;
    text_ = t;
    redraw();
  }
  void draw() override {
    fl_color(kLightGrey);
    fl_rectf(x(), y(), w(), h());
    if (text_.empty()) return;
    fl_font(Gui().font, Gui().fontSize);
    fl_color(FL_BLACK);
    fl_push_clip(x(), y(), w(), h());
    fl_draw(text_.c_str(), x(), y(), w(), h(), align_ | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP, nullptr, 0);
    fl_pop_clip();
  }
  int handle(int) override { return 0; }

 private:
  Fl_Align align_;
  std::string text_;
};

// The stop, exclamation and information icons of a message box, 32 x 32.
class BoxIconWidget final : public Fl_Widget {
 public:
  BoxIconWidget(int x, int y, int icon) : Fl_Widget(x, y, 32, 32), icon_(icon) {}
  void draw() override {
    Fl_Color disc = icon_ == kIconExclamation ? fl_rgb_color(255, 255, 0)
                    : icon_ == kIconInformation ? fl_rgb_color(0, 0, 255)
                                                : fl_rgb_color(255, 0, 0);
    fl_color(disc);
    fl_pie(x(), y(), 32, 32, 0, 360);
    fl_color(icon_ == kIconExclamation ? FL_BLACK : kEdgeWhite);
    if (icon_ == kIconStop) {
      fl_line_style(FL_SOLID | FL_CAP_ROUND, 4);
      fl_line(x() + 10, y() + 10, x() + 22, y() + 22);
      fl_line(x() + 22, y() + 10, x() + 10, y() + 22);
      fl_line_style(0);
    } else {
      fl_font(FL_HELVETICA_BOLD, 22);
      fl_draw(icon_ == kIconExclamation ? "!" : "i", x(), y(), 32, 32, FL_ALIGN_CENTER, nullptr, 0);
    }
  }

 private:
  int icon_;
};

// ---- Layout -------------------------------------------------------------------------------------

// A control of the template at its place in pixels.
struct Placed {
  const DialogControl* control;
  int x, y, w, h;
};

bool IsStatic(const DialogControl& c) {
  return c.kind == DialogControlKind::kStaticLeft || c.kind == DialogControlKind::kStaticCenter ||
         c.kind == DialogControlKind::kStaticRight;
}

// The widest text a static control shows: a label its own, a field the widest of its format.
// The status line is cut by its control, as designed, and asks for nothing.
const char* WidestText(const DialogControl& c) {
  switch (c.id) {
    case kIdTransferred:
    case kIdTotalSize: return "4294967295 bytes";  // "%ld bytes" of a 32-bit count
    case kIdElapsed: return "00:00:00";            // up to 99:59:59
    case kIdBlockSize: return "65535";
    case kIdStatus: return "";
    default: return c.text;
  }
}

// How much wider than its control the text must be drawn to show whole (0 if it fits).
int Shortfall(const Placed& p) {
  const char* text = WidestText(*p.control);
  if (!*text) return 0;
  fl_font(Gui().font, Gui().fontSize);
  int need = static_cast<int>(std::ceil(fl_width(text))) + 1;  // antialiasing may touch one more column
  return std::max(0, need - p.w);
}

bool Inside(const Placed& inner, const Placed& outer) {
  return inner.x >= outer.x && inner.x + inner.w <= outer.x + outer.w && inner.y >= outer.y &&
         inner.y + inner.h <= outer.y + outer.h;
}

// Sizes the controls for their texts (see "Every text shows whole" above); returns how much wider
// the window becomes than `dialogWidth`.
int FitTexts(std::vector<Placed>& placed, int dialogWidth) {
  std::vector<size_t> panels;
  for (size_t i = 0; i < placed.size(); ++i)
    if (placed[i].control->kind == DialogControlKind::kPanel) panels.push_back(i);
  std::sort(panels.begin(), panels.end(), [&](size_t a, size_t b) { return placed[a].x < placed[b].x; });
  std::vector<bool> done(placed.size(), false);
  int shift = 0;  // how much the panels left of here have grown
  for (size_t pi : panels) {
    Placed panel = placed[pi];  // the template's place: membership is decided before anything moves
    int labelGrowth = 0, fieldGrowth = 0;
    std::vector<size_t> members;
    for (size_t i = 0; i < placed.size(); ++i) {
      if (done[i] || !IsStatic(*placed[i].control) || !Inside(placed[i], panel)) continue;
      members.push_back(i);
      int& growth = placed[i].control->id < 0 ? labelGrowth : fieldGrowth;
      growth = std::max(growth, Shortfall(placed[i]));
    }
    for (size_t i : members) {
      bool label = placed[i].control->id < 0;
      placed[i].x += shift + (label ? 0 : labelGrowth);
      placed[i].w += label ? labelGrowth : fieldGrowth;
      done[i] = true;
    }
    placed[pi].x += shift;
    placed[pi].w += labelGrowth + fieldGrowth;
    done[pi] = true;
    shift += labelGrowth + fieldGrowth;
  }
  // The rest by where it lies: left of the middle it stays, right of it it moves over by the whole
  // growth, across it (the bar, the status line, "50%") it widens by that much.
  const int middle = dialogWidth / 2;
  for (size_t i = 0; i < placed.size(); ++i) {
    if (done[i]) continue;
    Placed& p = placed[i];
    if (p.x >= middle) p.x += shift;
    else if (p.x + p.w > middle) p.w += shift;
  }
  return shift;
}

// ---- The view ----------------------------------------------------------------------------------

class FltkView final : public ProgressView {
 public:
  FltkView() : units_(MeasureDialogUnits()) {}
  ~FltkView() override { Destroy(); }

  void Create(int templateId, uint16_t) override {
    // The owner is a host window with no X window behind it: nothing to be transient for.
    Destroy();
    const DialogTemplate& t = resources::ProgressTemplate(templateId);
    modal_ = t.modalFrame;
    std::vector<Placed> placed;
    for (int i = 0; i < t.controlCount; ++i) {
      const DialogControl& c = t.controls[i];
      placed.push_back({&c, units_.X(c.x), units_.Y(c.y), units_.X(c.cx), units_.Y(c.cy)});
    }
    int grown = FitTexts(placed, units_.X(t.cx));
    win_ = new Fl_Double_Window(units_.X(t.cx) + grown, units_.Y(t.cy));
    win_->copy_label(t.caption);
    title_ = t.caption;
    win_->xclass("tarsel-xfer");
    win_->box(FL_FLAT_BOX);
    win_->color(kLightGrey);
    // Escape and the window manager's close both reach the window callback; neither closes it.
    win_->callback(OnCancel, this);
    for (const Placed& p : placed) AddControl(p);
    win_->end();
  }

  void Show() override {
    if (!win_ || !Alive()) return;
    win_->show();
    if (modal_) MarkModalDialog();
  }

  void Destroy() override {
    bar_ = nullptr;
    fields_.clear();
    if (!win_) return;
    if (Alive()) {
      win_->hide();
      delete win_;
      Fl::flush();
    }
    // Once the server is gone the window is left alone: deleting it would talk to X again.
    win_ = nullptr;
  }

  void SetTitle(const std::string& title) override {
    if (!win_ || !Alive() || title == title_) return;
    title_ = title;
    win_->copy_label(title.c_str());
  }

  void SetField(int controlId, const std::string& text) override {
    if (!Alive()) return;
    for (auto& f : fields_)
      if (f.id == controlId) f.text->Text(text);
  }

  void RepaintBar(uint32_t transferred, uint32_t total) override {
    if (bar_ && Alive()) bar_->Set(transferred, total);
  }

  int Pump() override {
    if (!Alive()) return 0;
    cancels_ = 0;
    Fl::check();  // every pending event, the redraws, then XFlush; never blocks
    if (Gui().dead) ParkDeadConnection();
    return cancels_;
  }

  int PollFd() const override { return Alive() ? ConnectionNumber(fl_display) : -1; }
  bool EventsQueued() const override { return Alive() && XQLength(fl_display) > 0; }

  void MessageBox(const std::string& caption, const std::string& text, int icon) override {
    if (!Alive()) {
      std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
      return;
    }
    RunMessageBox(caption, text, icon);
    if (Gui().dead) ParkDeadConnection();
  }

  void Beep(int) override {
    if (Alive()) {
      XBell(fl_display, 0);
      XFlush(fl_display);
    } else if (isatty(STDERR_FILENO)) {
      [[maybe_unused]] ssize_t r = write(STDERR_FILENO, "\a", 1);
    }
  }

 private:
  struct Field {
    int id;
    StaticText* text;
  };

  static void OnCancel(Fl_Widget*, void* self) { ++static_cast<FltkView*>(self)->cancels_; }

  void AddControl(const Placed& p) {
    const DialogControl& c = *p.control;
    int x = p.x, y = p.y, w = p.w, h = p.h;
    switch (c.kind) {
      case DialogControlKind::kPanel:
        new Panel(x, y, w, h);
        break;
      case DialogControlKind::kBar:
        bar_ = new Bar(x, y, w, h);
        break;
      case DialogControlKind::kStaticLeft:
      case DialogControlKind::kStaticCenter:
      case DialogControlKind::kStaticRight: {
        Fl_Align a = c.kind == DialogControlKind::kStaticLeft    ? FL_ALIGN_LEFT
                     : c.kind == DialogControlKind::kStaticRight ? FL_ALIGN_RIGHT
                                                                 : FL_ALIGN_CENTER;
        auto* t = new StaticText(x, y, w, h, a, c.text);
        if (c.id >= 0) fields_.push_back({c.id, t});
        break;
      }
      case DialogControlKind::kPushButton: {
        auto* b = new Fl_Button(x, y, w, h, c.text);
        b->box(FL_UP_BOX);
        b->down_box(FL_DOWN_BOX);
        b->color(kButtonFace);
        b->labelfont(Gui().font);
        b->labelsize(Gui().fontSize);
        b->callback(OnCancel, this);
        break;
      }
    }
  }

  // Template 2: a modal dialog to the window manager (dialog type, modal state), set on the mapped
  // window the way a client changes its state.
  void MarkModalDialog() {
    Window xid = fl_xid(win_);
    if (!xid) return;
    Atom type = XInternAtom(fl_display, "_NET_WM_WINDOW_TYPE", False);
    Atom dialog = XInternAtom(fl_display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    XChangeProperty(fl_display, xid, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dialog), 1);
    Atom state = XInternAtom(fl_display, "_NET_WM_STATE", False);
    Atom modal = XInternAtom(fl_display, "_NET_WM_STATE_MODAL", False);
    XChangeProperty(fl_display, xid, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<unsigned char*>(&modal), 1);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid;
    e.xclient.message_type = state;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // _NET_WM_STATE_ADD
    e.xclient.data.l[1] = static_cast<long>(modal);
    e.xclient.data.l[3] = 1;  // a normal application
    XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(fl_display);
  }

  // A modal box with the icon, the text and an OK button; it runs until OK (click, Enter, Space)
  // or Escape or a close, blocked in poll() on the display meanwhile.
  void RunMessageBox(const std::string& caption, const std::string& text, int icon) {
    fl_font(Gui().font, Gui().fontSize);
    int tw = 0, th = 0;
    fl_measure(text.c_str(), tw, th, 0);
    const int margin = units_.X(8), gap = units_.X(6);
    const int bw = units_.X(40), bh = units_.Y(14);
    int textX = margin + 32 + gap;
    int bodyH = std::max(32, th);
    int w = std::max(textX + tw + margin, bw + 2 * margin);
    int h = margin + bodyH + gap + bh + margin;
    auto* box = new Fl_Double_Window(w, h);
    box->copy_label(caption.c_str());
    box->xclass("tarsel-xfer");
    box->box(FL_FLAT_BOX);
    box->color(kLightGrey);
    new BoxIconWidget(margin, margin, icon);
    new StaticText(textX, margin + (bodyH - th) / 2, tw + 1, th, FL_ALIGN_LEFT, text.c_str());
    auto* ok = new Fl_Button((w - bw) / 2, h - margin - bh, bw, bh, "OK");
    ok->shortcut(FL_Enter);
    ok->color(kButtonFace);
    ok->labelfont(Gui().font);
    ok->labelsize(Gui().fontSize);
    ok->callback([](Fl_Widget* b, void*) { b->window()->hide(); });
    box->end();
    box->set_modal();
    box->position((Fl::w() - w) / 2, (Fl::h() - h) / 2);
    box->show();
    while (box->shown() && !Gui().dead) Fl::wait();
    if (Gui().dead) return;  // left alone, as the progress window is
    box->hide();
    delete box;
    Fl::flush();
  }

  DialogUnits units_;
  Fl_Double_Window* win_ = nullptr;
  Bar* bar_ = nullptr;
  std::vector<Field> fields_;
  std::string title_;
  bool modal_ = false;
  int cancels_ = 0;
};

}  // namespace

}  // namespace tarsel

// The module's one export (platform/display_module.h).
extern "C" __attribute__((visibility("default"))) tarsel::ProgressView* TarselOpenDisplayView(
    const tarsel::DisplayViewRequest* request) {
  std::string why;
  tarsel::ProgressView* view = tarsel::OpenDisplay(*request, why) ? new tarsel::FltkView : nullptr;
  if (!view && request->why && request->whySize) std::snprintf(request->why, request->whySize, "%s", why.c_str());
  return view;
}
