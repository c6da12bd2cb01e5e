#include "shell/progress_window.h"

#include <cstdio>

#include "platform/host_wire.h"
#include "shell/host_link.h"

namespace tarsel {
namespace {

void SetField(Session& s, int id, const std::string& text) {
  s.window.Field(id) = text;
  if (s.view && s.window.exists) s.view->SetField(id, text);
}

std::string FormatBytes(uint32_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld bytes", static_cast<long>(n));
  return buf;
}

}  // namespace

std::string FormatElapsed(uint32_t seconds) {
  if (seconds == 0) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(seconds / 3600), static_cast<int>((seconds / 60) % 60),
                static_cast<int>(seconds % 60));
  return buf;
}

void ReportStatus(Session& s, const char* text) {
  SetField(s, kIdStatus, text);
  SendStatusText(s, text);
}

void ReportFileSize(Session& s, uint32_t size) {
  s.window.totalBytes = size;
  s.window.transferredBytes = 0;
  if (size == unannouncedSize) return;
  SetField(s, kIdTotalSize, FormatBytes(size));
  NotifyHost(s, HC_TOTAL_SIZE, size);
}

void StartFileClock(Session& s) {
  s.window.fileClockStart = s.clock->TickCount();
  s.window.transferredBytes = 0;
  for (int id : {kIdTransferred, kIdTotalSize, kIdStatus, kIdElapsed, kIdBlockSize}) SetField(s, id, "");
  SendStatusText(s, kMarkClockStart);  // a marker for the host; never shown
}

void ShowElapsedAndBlockSize(Session& s, uint16_t blockSize) {
  uint32_t seconds = (s.clock->TickCount() - s.window.fileClockStart) / 1000;
  SetField(s, kIdElapsed, FormatElapsed(seconds));
  SetField(s, kIdBlockSize, blockSize ? std::to_string(blockSize) : "");
}

void ProgressWindow::FormatPendingProgress() {
  progressPending = false;
  Field(kIdElapsed) = FormatElapsed(pendingSeconds);
  Field(kIdBlockSize) = pendingBlock ? std::to_string(pendingBlock) : "";
  Field(kIdTransferred) = FormatBytes(pendingBytes);
}

void ReportProgress(Session& s, uint32_t bytes, uint16_t blockSize) {
  if (s.window.transferredBytes == 0) s.window.fileClockStart = s.clock->TickCount();
  const bool onScreen = s.view && s.window.exists && s.window.shown;
  if (onScreen) {
    ShowElapsedAndBlockSize(s, blockSize);
  } else {
    // Nobody looks: the numbers are kept, and formatted once somebody does.
    s.window.pendingSeconds = (s.clock->TickCount() - s.window.fileClockStart) / 1000;
    s.window.pendingBlock = blockSize;
    s.window.pendingBytes = bytes;
    s.window.progressPending = true;
  }
  s.window.transferredBytes = bytes;
  ++s.window.barRepaints;
  if (s.view && s.window.exists) s.view->RepaintBar(s.window.transferredBytes, s.window.totalBytes);
  if (onScreen) SetField(s, kIdTransferred, FormatBytes(bytes));
  NotifyHost(s, HC_BYTES_DONE, bytes);
}

void PumpMessages(Session& s) {
  // A wait that just saw nothing on the signal pipe and the host link spares us reading them: on a
  // paced line this runs for every few bytes, and the two reads were most of its system calls.
  if (s.host) {
    ReleaseDueProgress(s);  // a coalesced progress report whose time has come
    s.host->Flush();        // notifications that have waited their few ms go to the host
  }
  bool quiet = s.waiter && s.waiter->LookSourcesQuiet();
  if (!quiet && s.takeQuitSignal && s.takeQuitSignal()) {
    s.cancelRequested = 1;
    if (s.host) s.host->QuitTaken();  // the host's answers are waited for no longer than its grace
    return;
  }
  if (s.host) {
    HostFrame m;
    while ((!quiet || s.host->InputBuffered()) && s.host->TakePost(m)) {
      if (m.message == kWmQuit) {
        s.cancelRequested = 1;
        return;
      }
      if (m.message == kWmClose) s.cancelRequested = 1;  // the window's close: cancel, stay open
    }
    // Nobody is left to serve once the link is gone: that is the quit message too, taken once.
    if (s.host->Broken() && !s.linkLossTaken) {
      s.linkLossTaken = true;
      s.cancelRequested = 1;
      return;
    }
  }
  if (s.view && s.window.exists && s.view->Pump() > 0) s.cancelRequested = 1;
}

void UseDisplay(Session& s) {
  if (!s.openDisplayView) return;
  auto open = std::move(s.openDisplayView);
  s.openDisplayView = nullptr;
  if (ProgressView* v = open()) s.view = v;
}

void CreateProgressWindow(Session& s, int templateId, uint16_t owner) {
  s.window.exists = true;
  s.window.templateId = templateId;
  s.window.owner = owner;
  if (s.view) s.view->Create(templateId, owner);
}

void ShowProgressWindow(Session& s) {
  s.window.shown = true;
  if (s.view && s.window.exists) {
    if (s.window.progressPending)  // what the hidden window has not shown yet
      for (int id : {kIdElapsed, kIdBlockSize, kIdTransferred}) s.view->SetField(id, s.window.Field(id));
    s.view->Show();
  }
}

void DestroyProgressWindow(Session& s) {
  if (s.view && s.window.exists) s.view->Destroy();
  s.window.exists = false;
  s.window.shown = false;
}

void SetWindowTitle(Session& s, const std::string& title) {
  s.window.title = title;
  if (s.view && s.window.exists) s.view->SetTitle(title);
}

void ShowMessageBox(Session& s, const char* caption, const char* text, int icon) {
  UseDisplay(s);
  if (s.view) s.view->MessageBox(caption, text, icon);
}

void Beep(Session& s, int kind) {
  if (s.view) s.view->Beep(kind);
}

}  // namespace tarsel
