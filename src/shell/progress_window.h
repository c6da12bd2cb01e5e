// The progress window model and the four status operations through which engines report. Each
// operation updates the model (and the view on screen, if any) and sends its notification to the
// host. PumpMessages, called by every wait, is where cancellation comes in.
#pragma once
#include <cstdint>
#include <string>

#include "shell/session.h"

namespace tarsel {

void ReportStatus(Session& s, const char* text);
void ReportFileSize(Session& s, uint32_t size);
void StartFileClock(Session& s);
void ReportProgress(Session& s, uint32_t bytes, uint16_t blockSize);
void ShowElapsedAndBlockSize(Session& s, uint16_t blockSize);

// Handles every waiting message: a quit (signal, host post, the host link gone) or a close of the
// window sets cancelRequested, as do the view's Cancel button and Escape.
void PumpMessages(Session& s);

// Window lifetime, used by the session. UseDisplay moves the session onto the display view, once,
// for a window that is to be shown.
void UseDisplay(Session& s);
void CreateProgressWindow(Session& s, int templateId, uint16_t owner);
void ShowProgressWindow(Session& s);
void DestroyProgressWindow(Session& s);
void SetWindowTitle(Session& s, const std::string& title);
void ShowMessageBox(Session& s, const char* caption, const char* text, int icon);
void Beep(Session& s, int kind);

// "%02d:%02d:%02d" of whole seconds; empty for 0.
std::string FormatElapsed(uint32_t seconds);

}  // namespace tarsel
