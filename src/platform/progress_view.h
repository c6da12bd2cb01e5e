// The window-toolkit seam: what the progress window model needs from a screen. A headless view
// (every update taken, boxes and beeps on stderr) stands in when no display is available.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace tarsel {

// Control ids of the progress dialog templates.
enum ProgressControl : int {
  kIdTransferred = 101,
  kIdTotalSize = 102,
  kIdStatus = 103,
  kIdElapsed = 104,
  kIdBlockSize = 105,
  kIdCancel = 2,
  kIdBar = 1002,
};

enum BoxIcon : int { kIconStop = 0x10, kIconExclamation = 0x30, kIconInformation = 0x40 };

// Filled width of the bar: 0 when total is 0, else width x transferred / total, formed in 64 bits
// so files of any size stay in proportion. Not clamped: past the total it runs beyond the width,
// and the control's clipping ends it.
inline int64_t BarFilledWidth(int width, uint32_t transferred, uint32_t total) {
  if (total == 0) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(width < 0 ? 0 : width) * transferred / total);
}

class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // Creates the (hidden) window from dialog template 1 or 2, owned by `owner` (a host window).
  virtual void Create(int templateId, uint16_t owner) = 0;
  virtual void Show() = 0;
  virtual void Destroy() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetField(int controlId, const std::string& text) = 0;
  // Repaints the bar at once for these values (without erasing it first).
  virtual void RepaintBar(uint32_t transferred, uint32_t total) = 0;
  // Handles every pending window event without blocking. Returns how many times the user asked to
  // cancel meanwhile (Cancel button, Escape, closing the window).
  virtual int Pump() = 0;
  // The fd that becomes readable when window events arrive (-1 if none), and whether events are
  // already queued in user space where poll() cannot see them.
  virtual int PollFd() const = 0;
  virtual bool EventsQueued() const = 0;
  virtual void MessageBox(const std::string& caption, const std::string& text, int icon) = 0;
  virtual void Beep(int kind) = 0;
};

std::unique_ptr<ProgressView> MakeHeadlessView();

}  // namespace tarsel
