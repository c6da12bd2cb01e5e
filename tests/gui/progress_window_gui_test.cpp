// The progress window on a real X display (a private Xvfb per test): the scripted server is
// launched and served by the host library, the screen is captured with xwd into a PNG kept under
// the build dir, and its pixels are checked against the layout of the dialog template in dialog
// units (Liberation Sans 11 px: base units 6 x 13) and the sunken-frame rule, worked out here
// independently of the view. Input goes in as the user's would: xdotool for keys and clicks, a
// WM_DELETE_WINDOW client message for the window manager's close.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/byte_relay.h"
#include "host/host_session.h"
#include "host/server_launch.h"
#include "platform/progress_view.h"
#include "resources/progress_dialogs.h"

// X headers last: their macros (None, Status, Bool) would break the others.
#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/gui/wm_delete.h"
#include <fontconfig/fontconfig.h>

namespace {

using namespace tarsel;
using host::HostEvent;
using host::HostEventKind;

// ---- Pixels ------------------------------------------------------------------------------------

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

const Rgb kGrey{128, 128, 128}, kWhite{255, 255, 255}, kLight{192, 192, 192}, kUnfilled{127, 127, 127}, kFilled{0, 0, 127};

struct Image {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  Rgb At(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * w + x) * 3;
    return {px[i], px[i + 1], px[i + 2]};
  }
};

std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The whole screen as a PNG at `path`, read back from that file.
Image Screenshot(const std::string& path) {
  Run("xwd -root -silent | convert xwd:- png:" + path);
  std::string ppm = Run("convert png:" + path + " -depth 8 ppm:-");
  Image img;
  // P6, then width, height and maxval, each after white space and "#" comments.
  size_t pos = 2;
  int header[3] = {};
  if (ppm.compare(0, 2, "P6") != 0) return {};
  for (int& v : header) {
    for (;;) {
      while (pos < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
      if (pos < ppm.size() && ppm[pos] == '#') pos = ppm.find('\n', pos);
      else break;
      if (pos == std::string::npos) return {};
    }
    while (pos < ppm.size() && std::isdigit(static_cast<unsigned char>(ppm[pos]))) v = v * 10 + (ppm[pos++] - '0');
  }
  img.w = header[0];
  img.h = header[1];
  size_t start = pos + 1, size = static_cast<size_t>(img.w) * img.h * 3;
  if (header[2] != 255 || ppm.size() < start + size) return {};
  img.px.assign(ppm.begin() + static_cast<long>(start), ppm.begin() + static_cast<long>(start + size));
  return img;
}

std::string ArtefactPath(const std::string& name) { return std::string(TARSEL_GUI_ARTEFACTS) + "/" + name; }

// ---- Layout in pixels --------------------------------------------------------------------------

struct Rect {
  int x, y, w, h;
};

// Dialog units with the base units of Liberation Sans 11 px, as the dialog manager maps them.
int Px(int dlu) { return (dlu * 6 + 2) / 4; }
int Py(int dlu) { return (dlu * 13 + 4) / 8; }

const resources::DialogControl& Control(int id, int nth = 0) {
  for (const auto& c : resources::kProgressControls)
    if (c.id == id && nth-- == 0) return c;
  throw std::runtime_error("no control");
}
Rect ControlRect(const resources::DialogControl& c) { return {Px(c.x), Py(c.y), Px(c.cx), Py(c.cy)}; }

// What the sunken-frame rule paints, pixel by pixel, into `expect` (a clip-sized map of the
// control at `clip`): later rectangles over earlier ones.
using Expected = std::vector<std::optional<Rgb>>;
void ExpectFrame(Expected& expect, const Rect& clip, int64_t x, int64_t y, int64_t w, int64_t h, Rgb colour) {
  if (w <= 0 || h <= 0) return;
  auto fill = [&](int64_t rx, int64_t ry, int64_t rw, int64_t rh, Rgb c) {
    for (int64_t yy = std::max<int64_t>(ry, 0); yy < std::min<int64_t>(ry + rh, clip.h); ++yy)
      for (int64_t xx = std::max<int64_t>(rx, 0); xx < std::min<int64_t>(rx + rw, clip.w); ++xx)
        expect[static_cast<size_t>(yy * clip.w + xx)] = c;
  };
  fill(x, y, w - 1, 1, kGrey);
  fill(x, y, 1, h - 1, kGrey);
  fill(x + w - 1, y, 1, h, kWhite);
  fill(x, y + h - 1, w, 1, kWhite);
  fill(x + 1, y + 1, w - 2, h - 2, colour);
}

// Compares the painted pixels of `r` (relative to the window at `origin`) with `expect`; returns
// the number of mismatches and describes the first few.
int Mismatches(const Image& img, int ox, int oy, const Rect& r, const Expected& expect, std::string& where) {
  int bad = 0;
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x) {
      const auto& e = expect[static_cast<size_t>(y * r.w + x)];
      if (!e) continue;
      Rgb got = img.At(ox + r.x + x, oy + r.y + y);
      if (got == *e) continue;
      if (++bad <= 5) {
        std::ostringstream os;
        os << " at (" << x << "," << y << ") got " << got << " want " << *e << ";";
        where += os.str();
      }
    }
  return bad;
}

// ---- Texts, rendered here with the same font for comparison ------------------------------------

bool HaveLiberationSans() {
  FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>("Liberation Sans"));
  FcConfigSubstitute(nullptr, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult r;
  FcPattern* m = FcFontMatch(nullptr, p, &r);
  FcPatternDestroy(p);
  FcChar8* family = nullptr;
  bool found = m && FcPatternGetString(m, FC_FAMILY, 0, &family) == FcResultMatch &&
               std::strcmp(reinterpret_cast<const char*>(family), "Liberation Sans") == 0;
  if (m) FcPatternDestroy(m);
  return found;
}

// `text` as a left-aligned static control of size r shows it: light grey, black text at the top.
std::vector<unsigned char> RenderStatic(const std::string& text, const Rect& r) {
  static bool fontSet = false;
  if (!fontSet) {
    fl_open_display();
    Fl::set_font(FL_FREE_FONT, " Liberation Sans");
    fontSet = true;
  }
  Fl_Offscreen off = fl_create_offscreen(r.w, r.h);
  fl_begin_offscreen(off);
  fl_color(fl_rgb_color(192, 192, 192));
  fl_rectf(0, 0, r.w, r.h);
  fl_font(FL_FREE_FONT, 11);
  fl_color(FL_BLACK);
  fl_push_clip(0, 0, r.w, r.h);
  fl_draw(text.c_str(), 0, 0, r.w, r.h, FL_ALIGN_TOP | FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP, nullptr, 0);
  fl_pop_clip();
  std::vector<unsigned char> px(static_cast<size_t>(r.w) * r.h * 3);
  fl_read_image(px.data(), 0, 0, r.w, r.h);
  fl_end_offscreen();
  fl_delete_offscreen(off);
  return px;
}

// `text` as a static control draws it, unclipped, cut down to its inked pixels (and the
// background between them).
struct Ink {
  int w = 0, h = 0;
  std::vector<Rgb> px;
};
Ink RenderInk(const std::string& text) {
  RenderStatic("", {0, 0, 1, 1});  // the font, set once
  fl_font(FL_FREE_FONT, 11);
  Rect r{0, 0, static_cast<int>(fl_width(text.c_str())) + 12, fl_height() + 4};
  Fl_Offscreen off = fl_create_offscreen(r.w, r.h);
  fl_begin_offscreen(off);
  fl_color(fl_rgb_color(192, 192, 192));
  fl_rectf(0, 0, r.w, r.h);
  fl_font(FL_FREE_FONT, 11);
  fl_color(FL_BLACK);
  fl_draw(text.c_str(), 4, 2, r.w - 8, r.h - 4, FL_ALIGN_TOP | FL_ALIGN_LEFT | FL_ALIGN_INSIDE, nullptr, 0);
  std::vector<unsigned char> raw(static_cast<size_t>(r.w) * r.h * 3);
  fl_read_image(raw.data(), 0, 0, r.w, r.h);
  fl_end_offscreen();
  fl_delete_offscreen(off);
  auto at = [&](int x, int y) {
    const unsigned char* p = &raw[(static_cast<size_t>(y) * r.w + x) * 3];
    return Rgb{p[0], p[1], p[2]};
  };
  int left = r.w, right = -1, top = r.h, bottom = -1;
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x)
      if (!(at(x, y) == kLight)) {
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
  Ink ink;
  if (right < 0) return ink;
  ink.w = right - left + 1;
  ink.h = bottom - top + 1;
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) ink.px.push_back(at(x, y));
  return ink;
}

// Whether the whole of `text` shows somewhere in the window's band of rows `band` (relative to
// the window at `win`): every inked pixel of it, as drawn without clipping, at one place.
bool ShowsWhole(const Image& img, const Rect& win, const Rect& band, const std::string& text) {
  Ink ink = RenderInk(text);
  if (ink.w == 0) return false;
  for (int y = std::max(0, band.y); y + ink.h <= std::min(win.h, band.y + band.h); ++y)
    for (int x = 0; x + ink.w <= win.w; ++x) {
      bool same = true;
      for (int iy = 0; iy < ink.h && same; ++iy)
        for (int ix = 0; ix < ink.w && same; ++ix)
          same = img.At(win.x + x + ix, win.y + y + iy) == ink.px[static_cast<size_t>(iy * ink.w + ix)];
      if (same) return true;
    }
  return false;
}

bool ControlShows(const Image& img, int ox, int oy, const resources::DialogControl& c, const std::string& text) {
  Rect r = ControlRect(c);
  std::vector<unsigned char> want = RenderStatic(text, r);
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x) {
      const unsigned char* w = &want[(static_cast<size_t>(y) * r.w + x) * 3];
      if (!(img.At(ox + r.x + x, oy + r.y + y) == Rgb{w[0], w[1], w[2]})) return false;
    }
  return true;
}
bool FieldShows(const Image& img, int ox, int oy, int id, const std::string& text) {
  return ControlShows(img, ox, oy, Control(id), text);
}

// ---- X windows ---------------------------------------------------------------------------------

struct XDisplay {
  Display* d = XOpenDisplay(nullptr);
  ~XDisplay() {
    if (d) XCloseDisplay(d);
  }
};

// A top-level window named `name`, or 0.
Window FindWindow(Display* d, const char* name) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* wmName = nullptr;
    if (XFetchName(d, children[i], &wmName) && wmName) {
      if (std::strcmp(wmName, name) == 0) found = children[i];
      XFree(wmName);
    }
  }
  if (children) XFree(children);
  return found;
}

bool Viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

Rect WindowRect(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}


std::vector<Atom> AtomList(Display* d, Window w, const char* property) {
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 64, False, XA_ATOM, &type, &format, &n, &after,
                         &data) == Success && data) {
    for (unsigned long i = 0; i < n; ++i) out.push_back(reinterpret_cast<Atom*>(data)[i]);
    XFree(data);
  }
  return out;
}

// ---- A served session --------------------------------------------------------------------------

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream rest(stat.substr(p + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whether the process maps the window toolkit (FLTK's library or the window module).
bool MapsToolkit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(f, line);)
    if (line.find("libfltk") != std::string::npos || line.find("tarsel-view-fltk") != std::string::npos) return true;
  return false;
}

class ServedSession {
 public:
  // Launches the scripted server with `handle` (empty: the link's fd) and `env` changes (name,
  // value; a null value unsets).
  explicit ServedSession(host::HostSessionConfig config, std::vector<std::pair<std::string, const char*>> env = {}) {
    int line[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) return;
    line_ = line[0];
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (auto& [name, value] : env) {
      const char* old = getenv(name.c_str());
      saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) setenv(name.c_str(), value, 1);
      else unsetenv(name.c_str());
    }
    host::LaunchOptions lo;
    lo.serverPath = TARSEL_GUI_SERVER;
    lo.lineFd = line[1];
    std::string error;
    bool ok = host::LaunchServer(lo, launched_, error);
    for (auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    close(line[1]);
    if (!ok) {
      ADD_FAILURE() << error;
      return;
    }
    session_ = std::make_unique<host::HostSession>(launched_.linkFd, config);
    session_->SetEventSink([this](const HostEvent& e) { events_.push_back(e); });
  }
  ~ServedSession() {
    if (launched_.pid > 0) {
      if (!reaped_) {
        kill(launched_.pid, SIGKILL);
        host::ReapServer(launched_.pid, 2000);
      }
    }
    if (line_ >= 0) close(line_);
  }

  bool Started() const { return session_ != nullptr; }
  pid_t Pid() const { return launched_.pid; }

  // Serves the link until `done` holds or `ms` pass; true if `done` held.
  bool ServeUntil(const std::function<bool()>& done, int ms) {
    uint64_t deadline = host::MonotonicNs() + static_cast<uint64_t>(ms) * 1000000;
    for (;;) {
      if (done()) return true;
      uint64_t now = host::MonotonicNs();
      if (now >= deadline || !session_ || session_->Over()) return done();
      pollfd fds[2] = {{session_->Fd(), static_cast<short>(POLLIN | (session_->WantsWrite() ? POLLOUT : 0)), 0},
                       {line_, POLLIN, 0}};
      // Short turns, so that `done` may also look at the screen.
      poll(fds, 2, std::min(50, static_cast<int>((deadline - now) / 1000000) + 1));
      if (fds[0].revents & POLLOUT) session_->OnWritable();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) session_->OnReadable();
      if (fds[1].revents & POLLIN) {
        char buf[512];
        [[maybe_unused]] ssize_t n = read(line_, buf, sizeof buf);
      }
    }
  }
  bool ServeUntilStatus(const std::string& text, int ms) {
    return ServeUntil([&] { return StatusCount(text) > 0; }, ms);
  }
  int StatusCount(const std::string& text) const {
    int n = 0;
    for (const auto& e : events_) n += e.kind == HostEventKind::kStatus && e.text == text;
    return n;
  }
  void Command(char c) { ASSERT_EQ(write(line_, &c, 1), 1); }

  // Serves to the end; returns the completion code (0: none) and the exit status.
  uint16_t Finish(int& exitStatus, int ms = 15000) {
    ServeUntil([] { return false; }, ms);
    exitStatus = host::ReapServer(launched_.pid, 3000);
    reaped_ = true;
    return session_ ? session_->CompletionCode() : 0;
  }
  const std::vector<uint16_t>& Queries() const { return session_->Queries(); }

 private:
  int line_ = -1;
  host::LaunchedServer launched_;
  std::unique_ptr<host::HostSession> session_;
  std::vector<HostEvent> events_;
  bool reaped_ = false;
};

host::HostSessionConfig WindowConfig(uint16_t mode) {
  host::HostSessionConfig c;
  c.protocol = 0;
  c.direction = kDirectionReceive;
  c.windowMode = mode;
  return c;
}

Window AwaitWindow(Display* d, const char* name, int ms) {
  for (int i = 0; i < ms / 20; ++i) {
    Window w = FindWindow(d, name);
    if (w && Viewable(d, w)) return w;
    usleep(20000);
  }
  return 0;
}

// The bar and panel checks of one screenshot, retried while the server may still be drawing.
// `grown`: how much wider than its template the window is; the bar and the right panel reach that
// much further.
struct WindowCheck {
  int grown = 0;
  std::string failures;
  bool Bar(const Image& img, const Rect& win, uint32_t transferred, uint32_t total) {
    Rect bar = ControlRect(Control(kIdBar));
    bar.w += grown;
    int64_t f = BarFilledWidth(bar.w, transferred, total);
    Expected e(static_cast<size_t>(bar.w) * bar.h);
    ExpectFrame(e, bar, f, 0, bar.w - f, bar.h, kUnfilled);
    ExpectFrame(e, bar, 0, 0, f - 1, bar.h, kFilled);
    std::string where;
    int bad = Mismatches(img, win.x, win.y, bar, e, where);
    if (bad) failures += "bar (F " + std::to_string(f) + "): " + std::to_string(bad) + " pixels off" + where + "\n";
    return bad == 0;
  }
  // The panels are found by their top edges (a run of edge grey on their first row): the left one
  // where the template puts it, the right one ending where the template's does plus the growth.
  bool Panels(const Image& img, const Rect& win) {
    const resources::DialogControl& first = Control(-1, 0);
    const resources::DialogControl& second = Control(-1, 1);
    int y = Py(first.y);
    std::vector<Rect> found;
    for (int x = 0; x < win.w;) {
      if (!(img.At(win.x + x, win.y + y) == kGrey)) {
        ++x;
        continue;
      }
      int start = x;
      while (x < win.w && img.At(win.x + x, win.y + y) == kGrey) ++x;
      found.push_back({start, y, x - start + 1, Py(first.cy)});
    }
    if (found.size() != 2) {
      failures += "panels: " + std::to_string(found.size()) + " top edges on row " + std::to_string(y) + "\n";
      return false;
    }
    bool ok = true;
    if (found[0].x != Px(first.x)) failures += "left panel at x " + std::to_string(found[0].x) + "\n", ok = false;
    if (found[1].x + found[1].w != Px(second.x + second.cx) + grown)
      failures += "right panel ends at " + std::to_string(found[1].x + found[1].w) + "\n", ok = false;
    for (size_t nth = 0; nth < found.size(); ++nth) {
      const Rect& p = found[nth];
      Expected e(static_cast<size_t>(p.w) * p.h);
      ExpectFrame(e, p, 0, 0, p.w, p.h, kLight);
      // Only the edges: the fields and labels lie over the interior.
      for (int yy = 1; yy < p.h - 1; ++yy)
        for (int xx = 1; xx < p.w - 1; ++xx) e[static_cast<size_t>(yy * p.w + xx)].reset();
      std::string where;
      int bad = Mismatches(img, win.x, win.y, p, e, where);
      if (bad) failures += "panel " + std::to_string(nth) + ": " + std::to_string(bad) + " pixels off" + where + "\n";
      ok = ok && bad == 0;
    }
    return ok;
  }
};

// The rows of control `c` (a little more, for the ink of a text at its top).
Rect RowsOf(const resources::DialogControl& c) { return {0, Py(c.y) - 1, 0, Py(c.cy) + 2}; }
bool FieldShowsWhole(const Image& img, const Rect& win, int id, const std::string& text) {
  return ShowsWhole(img, win, RowsOf(Control(id)), text);
}
// Every label of the template, whole.
std::string LabelsCut(const Image& img, const Rect& win) {
  std::string cut;
  for (const auto& c : resources::kProgressControls)
    if (c.id == -1 && *c.text && c.kind != resources::DialogControlKind::kBar && !ShowsWhole(img, win, RowsOf(c), c.text))
      cut += std::string(" \"") + c.text + "\"";
  return cut;
}

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY") || !*getenv("DISPLAY")) GTEST_SKIP() << "no display (run under with-xvfb.sh)";
    ASSERT_NE(x_.d, nullptr) << "cannot open " << getenv("DISPLAY");
    ASSERT_TRUE(HaveLiberationSans()) << "fonts-liberation2 is needed for the pixel layout";
  }
  XDisplay x_;
};

// ---- Tests -------------------------------------------------------------------------------------

TEST_F(GuiTest, ModeOneWindowShowsTheTransferPixelForPixel) {
  ServedSession s(WindowConfig(1));
  ASSERT_TRUE(s.Started());
  ASSERT_TRUE(s.ServeUntilStatus("Waiting for the host", 10000));
  Window w = AwaitWindow(x_.d, "File Transfer", 3000);
  ASSERT_NE(w, 0u) << "no window named \"File Transfer\"";
  Rect win = WindowRect(x_.d, w);
  // The template's size, wider by what its texts need in this font.
  EXPECT_EQ(win.h, Py(80));
  EXPECT_EQ(win.h, 130);
  EXPECT_GE(win.w, Px(186));
  EXPECT_LE(win.w, Px(186) + 60);
  EXPECT_TRUE(MapsToolkit(s.Pid())) << "a shown window without the toolkit mapped?";

  // Mid-transfer: 3700 of 10000.
  std::string shot = ArtefactPath("progress_mode1_mid.png");
  Image img;
  WindowCheck check;
  bool fields = false;
  std::string labelsCut;
  for (int attempt = 0; attempt < 20; ++attempt) {  // the server may still be flushing its drawing
    check = {win.w - Px(186), ""};
    img = Screenshot(shot);
    ASSERT_GT(img.w, 0) << "no screenshot";
    bool bar = check.Bar(img, win, 3700, 10000), panels = check.Panels(img, win);
    fields = FieldShowsWhole(img, win, kIdTransferred, "3700 bytes") && FieldShowsWhole(img, win, kIdTotalSize, "10000 bytes") &&
             FieldShowsWhole(img, win, kIdBlockSize, "128") && FieldShowsWhole(img, win, kIdStatus, "Waiting for the host") &&
             (FieldShowsWhole(img, win, kIdElapsed, "00:00:01") || FieldShowsWhole(img, win, kIdElapsed, "00:00:02") ||
              FieldShowsWhole(img, win, kIdElapsed, "00:00:03"));  // 1.1 s of clock, more on a loaded machine
    labelsCut = LabelsCut(img, win);
    if (bar && panels && fields && labelsCut.empty()) break;
    usleep(100000);
  }
  std::printf("screenshot: %s\n", shot.c_str());
  EXPECT_EQ(check.failures, "");
  EXPECT_TRUE(fields) << "fields 101 102 104 105 103 do not show 3700 bytes, 10000 bytes, the elapsed time, 128, the status";
  EXPECT_EQ(labelsCut, "") << "labels not shown whole";
  EXPECT_EQ(img.At(win.x + 2, win.y + 2), kLight) << "background";
  // The status line as its control cuts it: left-aligned at the template's place.
  EXPECT_TRUE(FieldShows(img, win.x, win.y, kIdStatus, "Waiting for the host"));

  // Past the total: the bar is full, no unfilled part, cut by the control.
  s.Command('o');
  ASSERT_TRUE(s.ServeUntilStatus("Past the total", 5000));
  std::string full = ArtefactPath("progress_mode1_past_total.png");
  for (int attempt = 0; attempt < 20; ++attempt) {
    img = Screenshot(full);
    check.failures.clear();
    bool bar = check.Bar(img, win, 12000, 10000);
    fields = FieldShowsWhole(img, win, kIdTransferred, "12000 bytes") && FieldShowsWhole(img, win, kIdBlockSize, "1024");
    if (bar && fields) break;
    usleep(100000);
  }
  std::printf("screenshot: %s\n", full.c_str());
  EXPECT_EQ(check.failures, "");
  EXPECT_TRUE(fields);

  // Escape counts as one cancel and the window stays.
  ASSERT_EQ(std::system(("xdotool mousemove --window " + std::to_string(w) + " 10 10 key Escape").c_str()), 0);
  ASSERT_TRUE(s.ServeUntilStatus("Cancel seen", 5000)) << "Escape did not cancel";
  s.ServeUntil([] { return false; }, 300);
  EXPECT_EQ(s.StatusCount("Cancel seen"), 1);
  EXPECT_TRUE(Viewable(x_.d, w)) << "the window closed on Escape";
  s.Command('q');
  int status = 0;
  EXPECT_EQ(s.Finish(status), HC_SESSION_FAILED);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(FindWindow(x_.d, "File Transfer"), 0u) << "the window outlived the session";
}

TEST_F(GuiTest, CancelButtonAndWindowCloseCountOnceAndLeaveTheWindowOpen) {
  for (const char* how : {"button", "close", "escape"}) {
    SCOPED_TRACE(how);
    ServedSession s(WindowConfig(1));
    ASSERT_TRUE(s.Started());
    ASSERT_TRUE(s.ServeUntilStatus("Waiting for the host", 10000));
    Window w = AwaitWindow(x_.d, "File Transfer", 3000);
    ASSERT_NE(w, 0u);
    if (std::strcmp(how, "close") == 0) {
      gui::SendWmDelete(x_.d, w);
    } else if (std::strcmp(how, "button") == 0) {
      Rect b = ControlRect(Control(kIdCancel));
      b.x += WindowRect(x_.d, w).w - Px(186);  // at the right, where the window's growth puts it
      std::string cmd = "xdotool mousemove --window " + std::to_string(w) + " " + std::to_string(b.x + b.w / 2) + " " +
                        std::to_string(b.y + b.h / 2) + " click 1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    } else {
      ASSERT_EQ(std::system(("xdotool mousemove --window " + std::to_string(w) + " 10 10 key Escape").c_str()), 0);
    }
    ASSERT_TRUE(s.ServeUntilStatus("Cancel seen", 5000));
    s.ServeUntil([] { return false; }, 300);
    EXPECT_EQ(s.StatusCount("Cancel seen"), 1);
    EXPECT_TRUE(Viewable(x_.d, w));
    s.Command('q');
    int status = 0;
    EXPECT_EQ(s.Finish(status), HC_SESSION_FAILED);
  }
}

TEST_F(GuiTest, ModeTwoIsAModalDialogTwoUnitsWider) {
  ServedSession s(WindowConfig(2));
  ASSERT_TRUE(s.Started());
  ASSERT_TRUE(s.ServeUntilStatus("Waiting for the host", 10000));
  Window w = AwaitWindow(x_.d, "File Transfer", 3000);
  ASSERT_NE(w, 0u);
  Rect win = WindowRect(x_.d, w);
  EXPECT_GE(win.w, Px(188));
  EXPECT_EQ(win.h, Py(80));
  auto has = [&](const char* property, const char* atom) {
    for (Atom a : AtomList(x_.d, w, property))
      if (a == XInternAtom(x_.d, atom, False)) return true;
    return false;
  };
  EXPECT_TRUE(has("_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG"));
  EXPECT_TRUE(has("_NET_WM_STATE", "_NET_WM_STATE_MODAL"));
  WindowCheck check;
  for (int attempt = 0; attempt < 20; ++attempt) {
    check = {win.w - Px(188), ""};
    Image img = Screenshot(ArtefactPath("progress_mode2_mid.png"));
    if (check.Bar(img, win, 3700, 10000) && check.Panels(img, win)) break;
    usleep(100000);
  }
  EXPECT_EQ(check.failures, "");
  s.Command('c');
  int status = 0;
  EXPECT_EQ(s.Finish(status), HC_SESSION_OK);
}

// The widest each field can show, and every label, whole at the default font: nothing cut at the
// right ("00:00:0", "1234567 byt") or left ("ransfered:").
TEST_F(GuiTest, EveryTextShowsWholeAtItsWidest) {
  ServedSession s(WindowConfig(1));
  ASSERT_TRUE(s.Started());
  ASSERT_TRUE(s.ServeUntilStatus("Waiting for the host", 10000));
  Window w = AwaitWindow(x_.d, "File Transfer", 3000);
  ASSERT_NE(w, 0u);
  s.Command('w');
  ASSERT_TRUE(s.ServeUntilStatus("Widest values", 5000));
  Rect win = WindowRect(x_.d, w);
  std::string shot = ArtefactPath("progress_widest.png");
  struct Want {
    int id;
    std::vector<std::string> texts;  // any one of them
  };
  const Want wants[] = {
      {kIdTransferred, {"1234567 bytes"}},
      {kIdTotalSize, {"4294967295 bytes"}},
      {kIdBlockSize, {"65535"}},
      {kIdElapsed, {"00:00:01", "00:00:02", "00:00:03"}},
  };
  std::string cut, labelsCut;
  for (int attempt = 0; attempt < 20; ++attempt) {
    Image img = Screenshot(shot);
    ASSERT_GT(img.w, 0) << "no screenshot";
    cut.clear();
    for (const Want& want : wants) {
      bool any = false;
      for (const std::string& t : want.texts) any = any || FieldShowsWhole(img, win, want.id, t);
      if (!any) cut += " " + std::to_string(want.id) + ":\"" + want.texts[0] + "\"";
    }
    labelsCut = LabelsCut(img, win);
    if (cut.empty() && labelsCut.empty()) break;
    usleep(100000);
  }
  std::printf("screenshot: %s (%d x %d)\n", shot.c_str(), win.w, win.h);
  EXPECT_EQ(cut, "") << "fields not shown whole";
  EXPECT_EQ(labelsCut, "") << "labels not shown whole";
  s.Command('c');
  int status = 0;
  EXPECT_EQ(s.Finish(status), HC_SESSION_OK);
}

TEST_F(GuiTest, ModeZeroShowsNoWindow) {
  ServedSession s(WindowConfig(0));
  ASSERT_TRUE(s.Started());
  ASSERT_TRUE(s.ServeUntilStatus("Waiting for the host", 10000));
  s.ServeUntil([] { return false; }, 200);
  EXPECT_EQ(FindWindow(x_.d, "File Transfer"), 0u);
  EXPECT_FALSE(MapsToolkit(s.Pid())) << "a hidden window needs no toolkit, display or no display";
  s.Command('c');
  int status = 0;
  EXPECT_EQ(s.Finish(status), HC_SESSION_OK);
}

TEST_F(GuiTest, BeepRingsTheDisplaysBell) {
  int opcode, eventBase, errorBase, major = XkbMajorVersion, minor = XkbMinorVersion;
  ASSERT_TRUE(XkbQueryExtension(x_.d, &opcode, &eventBase, &errorBase, &major, &minor)) << "no XKB";
  XkbSelectEvents(x_.d, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
  XSync(x_.d, False);
  ServedSession s(WindowConfig(1));
  ASSERT_TRUE(s.Started());
  ASSERT_TRUE(s.ServeUntilStatus("Waiting for the host", 10000));
  auto bells = [&] {
    int n = 0;
    while (XPending(x_.d)) {
      XEvent e;
      XNextEvent(x_.d, &e);
      n += e.type == eventBase && reinterpret_cast<XkbEvent*>(&e)->any.xkb_type == XkbBellNotify;
    }
    return n;
  };
  s.ServeUntil([] { return false; }, 200);
  EXPECT_EQ(bells(), 0);
  s.Command('b');
  ASSERT_TRUE(s.ServeUntilStatus("Beeped", 5000));
  int rung = 0;
  s.ServeUntil([&] { return (rung += bells()) > 0; }, 2000);
  EXPECT_EQ(rung, 1);
  s.Command('c');
  int status = 0;
  EXPECT_EQ(s.Finish(status), HC_SESSION_OK);
}

TEST_F(GuiTest, AnIdleWindowWaitsInPollAtNoCpu) {
  ServedSession s(WindowConfig(1));
  ASSERT_TRUE(s.Started());
  ASSERT_TRUE(s.ServeUntilStatus("Waiting for the host", 10000));
  ASSERT_NE(AwaitWindow(x_.d, "File Transfer", 3000), 0u);
  double before = CpuSeconds(s.Pid());
  s.ServeUntil([] { return false; }, 10000);  // the server waits for the line, window up
  double used = CpuSeconds(s.Pid()) - before;
  std::printf("CPU seconds of a 10-second wait with the window up: %.2f\n", used);
  EXPECT_LT(used, 0.1);
  s.Command('c');
  int status = 0;
  EXPECT_EQ(s.Finish(status), HC_SESSION_OK);
}

TEST_F(GuiTest, MessageBoxesWaitForTheUserOnTheDisplay) {
  // No host: the box, then the end with nothing posted. A port that cannot be set up: the box,
  // and the session goes on once it is dismissed (direction 3 runs no engine, so it then ends).
  {
    SCOPED_TRACE("no host");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 2);
      execl(TARSEL_GUI_SERVER, TARSEL_GUI_SERVER, "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    Window box = AwaitWindow(x_.d, "File Transfer", 3000);
    ASSERT_NE(box, 0u);
    Image img = Screenshot(ArtefactPath("message_box_no_host.png"));
    Rect r = WindowRect(x_.d, box);
    int red = 0;
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) red += img.At(r.x + x, r.y + y) == Rgb{255, 0, 0};
    EXPECT_GT(red, 200) << "no stop icon";
    usleep(300000);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the box did not wait";
    ASSERT_EQ(std::system(("xdotool mousemove --window " + std::to_string(box) + " 5 5 key Return").c_str()), 0);
    for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(20000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    char buf[256];
    EXPECT_EQ(read(out[0], buf, sizeof buf), 0) << "a shown box is not also written to stderr";
    close(out[0]);
  }
  {
    SCOPED_TRACE("port not open");
    host::HostSessionConfig c = WindowConfig(1);
    c.portId = 99;  // no such fd in the server
    c.direction = 3;
    ServedSession s(c);
    ASSERT_TRUE(s.Started());
    Window box = 0;
    s.ServeUntil([&] { return (box = FindWindow(x_.d, "File Transfer")) != 0 && Viewable(x_.d, box); }, 5000);
    ASSERT_NE(box, 0u);
    Screenshot(ArtefactPath("message_box_port_not_open.png"));
    s.ServeUntil([] { return false; }, 300);
    EXPECT_EQ(s.Queries(), (std::vector<uint16_t>{HC_PROTOCOL, HC_PORT})) << "the session went on under the box";
    ASSERT_EQ(std::system(("xdotool mousemove --window " + std::to_string(box) + " 5 5 key Return").c_str()), 0);
    int status = 0;
    EXPECT_EQ(s.Finish(status), HC_SESSION_FAILED);
    EXPECT_EQ(s.Queries(), (std::vector<uint16_t>{HC_PROTOCOL, HC_PORT, HC_WINDOW_MODE, HC_OWNER_WINDOW,
                                                   HC_DIRECTION}))
        << "window mode, owner and direction after the box";
  }
}

// Without a usable display or font every mode runs headless to the end; a server that dies
// mid-session leaves the transfer running, still blocked in poll().
TEST(GuiFallback, HeadlessWhenNoDisplayNoFontOrABadDisplay) {
  std::string emptyFonts = ArtefactPath("no-fonts.conf");
  std::ofstream(emptyFonts) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig></fontconfig>\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, const char*>> env;
    bool needsDisplay;
  } cases[] = {
      {"DISPLAY unset", {{"DISPLAY", nullptr}}, false},
      {"DISPLAY empty", {{"DISPLAY", ""}}, false},
      {"no server there", {{"DISPLAY", ":4242"}}, false},
      {"garbage", {{"DISPLAY", "no such display"}}, false},
      {"no font", {{"FONTCONFIG_FILE", emptyFonts.c_str()}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsDisplay && (!getenv("DISPLAY") || !*getenv("DISPLAY"))) continue;
    ServedSession s(WindowConfig(1), c.env);
    ASSERT_TRUE(s.Started());
    ASSERT_TRUE(s.ServeUntilStatus("Waiting for the host", 10000));
    if (c.needsDisplay) {
      XDisplay x;
      EXPECT_EQ(FindWindow(x.d, "File Transfer"), 0u) << "a window without a font";
    }
    s.Command('c');
    int status = 0;
    EXPECT_EQ(s.Finish(status), HC_SESSION_OK);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A private X server, killed under the running session.
TEST(GuiFallback, LostXServerMidSessionKeepsTheTransferGoing) {
  if (system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t xvfb = fork();
  if (xvfb == 0) {
    dup2(fds[1], 3);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char num[16] = {};
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_GT(read(fds[0], num, sizeof num - 1), 0);
  close(fds[0]);
  std::string display = ":" + std::to_string(std::atoi(num));

  ServedSession s(WindowConfig(1), {{"DISPLAY", display.c_str()}});
  ASSERT_TRUE(s.Started());
  ASSERT_TRUE(s.ServeUntilStatus("Waiting for the host", 10000));
  kill(xvfb, SIGKILL);
  waitpid(xvfb, nullptr, 0);
  s.ServeUntil([] { return false; }, 500);
  double before = CpuSeconds(s.Pid());
  s.ServeUntil([] { return false; }, 2000);
  double used = CpuSeconds(s.Pid()) - before;
  std::printf("CPU seconds of 2 s waiting after the X server died: %.2f\n", used);
  EXPECT_LT(used, 0.1) << "the waits spin on the dead connection";
  s.Command('c');
  int status = 0;
  EXPECT_EQ(s.Finish(status), HC_SESSION_OK);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
