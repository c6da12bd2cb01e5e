// What the user sees of a session: a progress line redrawn in place (bytes, total, rate, ETA,
// status text) when stderr is a terminal, plain lines otherwise, JSON lines with --events, and a
// one-line summary at the end.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host_session.h"

namespace tarsel::host {

// How progress is shown (--progress): one line redrawn in place with CR (a terminal, or the pipe a
// terminal program such as minicom shows in its window), a line every few seconds (a log file),
// or not at all.
enum class ProgressMode { kAuto, kBar, kLines, kNone };
std::optional<ProgressMode> ParseProgressMode(std::string_view text);
// kAuto resolved for stderr: a terminal, a pipe or a socket get kBar, anything else kLines.
ProgressMode ResolveProgressMode(ProgressMode requested, int fd);
// The columns of the terminal on `fd` less one; 78 for anything else.
size_t LineWidthOf(int fd);

struct DisplayOptions {
  bool quiet = false;         // no progress and no plain lines; errors and the summary stay
  bool events = false;        // every event as a JSON line on eventsOut
  FILE* eventsOut = stdout;   // stderr with --stdio: stdout is the line then
  // Lines for people (progress, file lines, summary, errors). Null when they would share the
  // events stream (--events with --stdio): that stream holds JSON only, and what the text says
  // comes as events ("error", "summary").
  FILE* textOut = stderr;
  bool terminal = false;      // textOut is a tty: the bar is erased with an escape sequence
  ProgressMode progress = ProgressMode::kLines;  // resolved: kBar, kLines or kNone
  size_t width = 78;          // the longest bar line (a terminal's width less one)
  // XModem: the received file's name is the host's choice, so where it went is always said
  // ("receive: stored as UNTITLED.000"), even with --quiet.
  bool showStoredName = false;
  // Two sessions on one display (loop): only this one draws the progress line, so the two do
  // not take turns on it. "" = every session.
  std::string barLabel;
};

// "12.3 KiB", "1.50 MiB", "999 B".
std::string FormatBytes(uint64_t bytes);
// "0:05", "1:02:03"; "--:--" for a negative value.
std::string FormatDuration(double seconds);

struct SummaryFigures {
  uint32_t filesOk = 0, filesFailed = 0, filesSkipped = 0;
  uint32_t notSent = 0;     // send side: files the batch never came to
  uint64_t bytes = 0;
  double seconds = 0;
  std::string outcome;      // "complete", "failed", "cancelled"
  std::string keptPartial;  // a failed file left on disk with what arrived, "" if none
};
// "tarsel: 1 file ok, 0 failed, 64.0 KiB in 5.7 s (11.2 KiB/s): complete"
// "tarsel: 0 files ok, 1 failed, 12.0 KiB in 3.1 s (3.9 KiB/s): cancelled; partial file kept: in/a.bin"
// Skipped files and files not sent get a column of their own when there are any.
std::string FormatSummary(const SummaryFigures& f);
// The same as one JSON object for --events ("event":"summary"), with the failure reason and the
// names of the files not sent.
std::string SummaryJson(const SummaryFigures& f, std::string_view session, double seconds, const std::string& reason,
                        const std::vector<std::string>& notSent);

// The rate of the last few seconds of a file, from its progress reports. A sender's counts run
// ahead of the line by what its queues hold; over a window that offset drops out, so a steady
// transfer shows the line's rate, not the rate at which the queues filled.
class RateWindow {
 public:
  static constexpr uint64_t kSpanNs = 3000000000ull;
  void Reset() { samples_.clear(); }
  void Add(uint64_t nowNs, uint64_t bytes);
  // Bytes per second over the window; 0 until it spans a tenth of a second.
  double Rate() const;

 private:
  std::deque<std::pair<uint64_t, uint64_t>> samples_;  // (time, bytes), oldest first, at most ~kSpanNs
};

// The text with every control character replaced by '?'.
std::string Printable(std::string_view text);

class ProgressDisplay {
 public:
  explicit ProgressDisplay(DisplayOptions options);
  // One event of the session called `label` ("send", "receive").
  void OnEvent(const HostEvent& e, std::string_view label, const SessionTotals& totals);
  // A line for the user (clears the progress line first); shown even with --quiet if `always`.
  void Line(const std::string& text, bool always = false);
  // "tarsel: TEXT", or an "error" event where text has nowhere to go.
  void Error(const std::string& text);
  // The session's summary: its line (`line`, with the reason line before it when there is one)
  // and, with --events, its "summary" event.
  void Summary(std::string_view label, const SummaryFigures& f, const std::string& line, const std::string& reason,
               const std::vector<std::string>& notSent);
  bool TextShown() const { return o_.textOut != nullptr; }
  // Ends the progress line (before the summary).
  void Finish();

 private:
  void Redraw(std::string_view label, const SessionTotals& totals, bool force);
  void ClearBar();
  std::string ProgressText(std::string_view label, const SessionTotals& totals) const;

  void Event(const std::string& json);

  DisplayOptions o_;
  uint64_t startNs_;
  std::map<std::string, RateWindow, std::less<>> rates_;  // per session label
  std::map<std::string, uint64_t, std::less<>> fileStarts_;  // per session label: the file's start
  std::map<std::string, uint64_t, std::less<>> moved_;       // per session label: the file's bytes moved so far
  std::map<std::string, uint64_t, std::less<>> movedAtStart_;  // per session label: moved at the first report
  std::map<std::string, bool, std::less<>> dataStarted_;       // per session label: a report came for the file
  std::string FileFigures(const std::string& label, uint64_t now) const;
  uint64_t lastDrawNs_ = 0;
  bool barShown_ = false;
  bool FileActive(std::string_view label) const;
  // Per session label: between a file's information and its outcome, when its counter is shown.
  std::map<std::string, bool, std::less<>> fileActive_;
  size_t barLength_ = 0;  // what the bar line holds, to blank it where no escape sequence is used
  std::map<std::string, std::string, std::less<>> lastLine_;  // last status text per session label
};

}  // namespace tarsel::host
