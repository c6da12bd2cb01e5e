/*
 * Stands in for the progress window when there is no display: window calls do nothing, message
 * boxes become lines on stderr, and a beep becomes the terminal bell.
 */
#include <unistd.h>

#include <cstdio>

#include "platform/progress_view.h"

namespace tarsel {
namespace {

// No screen: the model above still takes every update; only boxes and beeps are visible.
class HeadlessView final : public ProgressView {
 public:
  void Create(int, uint16_t) override {}
  void Show() override {}
  void Destroy() override {}
  void SetTitle(const std::string&) override {}
  void SetField(int, const std::string&) override {}
  void RepaintBar(uint32_t, uint32_t) override {}
  int Pump() override { return 0; }
  // No descriptor to wait on, in keeping with Pump and EventsQueued, which never report an event.
  int PollFd() const override { return -1; }
  bool EventsQueued() const override { return false; }
  void MessageBox(const std::string& caption, const std::string& text, int) override {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  }
  void Beep(int) override {
    // Only a terminal gets the bell, so a redirected stderr collects no control bytes.
    if (isatty(STDERR_FILENO)) {
      [[maybe_unused]] ssize_t r = write(STDERR_FILENO, "\a", 1);
    }
  }
};

}  // namespace

std::unique_ptr<ProgressView> MakeHeadlessView() { return std::make_unique<HeadlessView>(); }

}  // namespace tarsel
