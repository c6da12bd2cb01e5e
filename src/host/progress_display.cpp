#include "host/progress_display.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "host/byte_relay.h"
#include "host/event_json.h"
#include "platform/tick_clock.h"

namespace tarsel::host {
namespace {
constexpr uint64_t kRedrawIntervalNs = 100000000;      // a terminal: at most ten redraws a second
constexpr uint64_t kPipeRedrawIntervalNs = 500000000;  // a terminal program's window: two a second
constexpr uint64_t kLineIntervalNs = NsOf(std::chrono::seconds(5));  // lines mode: one progress line every 5 s
}

std::optional<ProgressMode> ParseProgressMode(std::string_view text) {
  if (text == "auto") return ProgressMode::kAuto;
  if (text == "bar") return ProgressMode::kBar;
  if (text == "lines") return ProgressMode::kLines;
  if (text == "none") return ProgressMode::kNone;
  return std::nullopt;
}

size_t LineWidthOf(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col - 1u;
  return 78;
}

ProgressMode ResolveProgressMode(ProgressMode requested, int fd) {
  if (requested != ProgressMode::kAuto) return requested;
  if (isatty(fd) == 1) return ProgressMode::kBar;
  struct stat st;
  if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return ProgressMode::kBar;
  return ProgressMode::kLines;
}

std::string FormatBytes(uint64_t bytes) {
  char buf[32];
  if (bytes < 1024) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
  else if (bytes < 1024ull * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.2f MiB", bytes / 1048576.0);
  else std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / 1073741824.0);
  return buf;
}

std::string FormatDuration(double seconds) {
  if (seconds < 0) return "--:--";
  long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

std::string FormatSummary(const SummaryFigures& f) {
  char rate[48] = "";
  if (f.seconds > 0 && f.bytes > 0)
    std::snprintf(rate, sizeof rate, " (%s/s)", FormatBytes(static_cast<uint64_t>(f.bytes / f.seconds)).c_str());
  std::string skipped = f.filesSkipped ? ", " + std::to_string(f.filesSkipped) + " skipped" : "";
  std::string notSent = f.notSent ? ", " + std::to_string(f.notSent) + " not sent" : "";
  char buf[320];
  std::snprintf(buf, sizeof buf, "tarsel: %u file%s ok, %u failed%s%s, %s in %.1f s%s: %s", f.filesOk,
                f.filesOk == 1 ? "" : "s", f.filesFailed, skipped.c_str(), notSent.c_str(), FormatBytes(f.bytes).c_str(),
                f.seconds, rate, f.outcome.c_str());
  std::string line = buf;
  if (!f.keptPartial.empty()) line += "; partial file kept: " + f.keptPartial;
  return line;
}

std::string SummaryJson(const SummaryFigures& f, std::string_view session, double seconds, const std::string& reason,
                        const std::vector<std::string>& notSent) {
  char head[64];
  std::snprintf(head, sizeof head, "{\"t\":%.3f,\"session\":", seconds);
  char figures[160];
  std::snprintf(figures, sizeof figures,
                ",\"event\":\"summary\",\"files_ok\":%u,\"files_failed\":%u,\"files_skipped\":%u,\"bytes\":%llu,"
                "\"seconds\":%.3f,\"outcome\":",
                f.filesOk, f.filesFailed, f.filesSkipped, static_cast<unsigned long long>(f.bytes), f.seconds);
  std::string out = head + JsonString(session) + figures + JsonString(f.outcome);
  if (!reason.empty()) out += ",\"reason\":" + JsonString(reason);
  if (!f.keptPartial.empty()) out += ",\"partial\":" + JsonString(f.keptPartial);
  if (!notSent.empty()) {
    out += ",\"not_sent\":[";
    for (size_t i = 0; i < notSent.size(); ++i) {
      if (i) out += ',';
      out += JsonString(notSent[i]);
    }
    out += "]";
  }
  return out + "}";
}

void RateWindow::Add(uint64_t nowNs, uint64_t bytes) {
  if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();  // a resend went back
  samples_.emplace_back(nowNs, bytes);
  // Keep one sample at or before the window's start, so the window spans all of kSpanNs.
  while (samples_.size() > 2 && nowNs - samples_[1].first >= kSpanNs) samples_.pop_front();
}

double RateWindow::Rate() const {
  if (samples_.size() < 2) return 0;
  const auto& [t0, b0] = samples_.front();
  const auto& [t1, b1] = samples_.back();
  if (t1 - t0 < 100000000ull) return 0;
  return (b1 - b0) / ((t1 - t0) / 1e9);
}

ProgressDisplay::ProgressDisplay(DisplayOptions options) : o_(options), startNs_(MonotonicNs()) {}

void ProgressDisplay::Event(const std::string& json) {
  std::fprintf(o_.eventsOut, "%s\n", json.c_str());
  std::fflush(o_.eventsOut);
}

void ProgressDisplay::Error(const std::string& text) {
  if (o_.textOut) {
    Line("tarsel: " + text, true);
    return;
  }
  char t[32];
  std::snprintf(t, sizeof t, "%.3f", (MonotonicNs() - startNs_) / 1e9);
  Event(std::string("{\"t\":") + t + ",\"event\":\"error\",\"text\":" + JsonString(text) + "}");
}

void ProgressDisplay::Summary(std::string_view label, const SummaryFigures& f, const std::string& line,
                              const std::string& reason, const std::vector<std::string>& notSent) {
  if (o_.events) Event(SummaryJson(f, label, (MonotonicNs() - startNs_) / 1e9, reason, notSent));
  Line(line, true);
}

void ProgressDisplay::ClearBar() {
  if (!barShown_ || !o_.textOut) return;
  if (o_.terminal) std::fputs("\r\x1b[K", o_.textOut);
  else std::fprintf(o_.textOut, "\r%s\r", std::string(barLength_, ' ').c_str());
  barShown_ = false;
  barLength_ = 0;
}

// Texts that reach the terminal may come from the remote side (names, failure texts): control
// characters are shown as '?', so no escape sequence of theirs ever reaches the user's terminal.
// C0 controls and DEL, and the C1 controls (0x80-0x9F: a terminal may take 0x9B for CSI) either
// as UTF-8 (C2 80..C2 9F) or as bytes that continue no sequence, become '?'. Bytes inside a
// UTF-8 sequence are kept, so names in any script show as they are.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int continuations = 0;  // bytes still expected of the current UTF-8 sequence
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool continuation = c >= 0x80 && c <= 0xBF;
    if (continuation && continuations > 0) {
      --continuations;
      out += static_cast<char>(c);
      continue;
    }
    continuations = 0;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += '?';
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      out += '?';
      continue;
    }
    if (c >= 0xC0 && c <= 0xDF) continuations = 1;
    else if (c >= 0xE0 && c <= 0xEF) continuations = 2;
    else if (c >= 0xF0 && c <= 0xF7) continuations = 3;
    out += static_cast<char>(c);
  }
  return out;
}

void ProgressDisplay::Line(const std::string& text, bool always) {
  if (!o_.textOut || (o_.quiet && !always)) return;
  ClearBar();
  std::fprintf(o_.textOut, "%s\n", Printable(text).c_str());
  std::fflush(o_.textOut);
}

bool ProgressDisplay::FileActive(std::string_view label) const {
  auto it = fileActive_.find(label);
  return it != fileActive_.end() && it->second;
}

void ProgressDisplay::Finish() {
  ClearBar();
  if (o_.textOut) std::fflush(o_.textOut);
}

std::string ProgressDisplay::ProgressText(std::string_view label, const SessionTotals& t) const {
  auto window = rates_.find(label);
  double rate = window == rates_.end() ? 0 : window->second.Rate();
  // Between files (after one's outcome, before the next one's information) only the status shows:
  // the last file's name with a counter gone back to 0 would read as a new transfer.
  if (!FileActive(label)) return Printable(std::string(label) + ": " + t.lastStatus);
  std::string line = std::string(label) + ": " + t.currentName + "  " + FormatBytes(t.currentDone);
  if (t.currentTotal) {
    char pct[16];
    std::snprintf(pct, sizeof pct, " (%u%%)", static_cast<unsigned>(100.0 * t.currentDone / t.currentTotal));
    line += " / " + FormatBytes(t.currentTotal) + pct;
  }
  if (rate > 0) {
    line += "  " + FormatBytes(static_cast<uint64_t>(rate)) + "/s";
    if (t.currentTotal > t.currentDone) line += "  ETA " + FormatDuration((t.currentTotal - t.currentDone) / rate);
  }
  if (!t.lastStatus.empty()) line += "  " + t.lastStatus;
  return Printable(line);
}

void ProgressDisplay::Redraw(std::string_view label, const SessionTotals& t, bool force) {
  if (!o_.textOut) return;
  uint64_t now = MonotonicNs();
  if (o_.progress == ProgressMode::kLines) {
    // A line every few seconds, for a file or a log that keeps every line.
    if (now - lastDrawNs_ < kLineIntervalNs || t.currentDone == 0) return;
    lastDrawNs_ = now;
    ClearBar();
    std::fprintf(o_.textOut, "%s\n", ProgressText(label, t).c_str());
    std::fflush(o_.textOut);
    return;
  }
  if (o_.progress != ProgressMode::kBar || (!o_.barLabel.empty() && label != o_.barLabel)) return;
  uint64_t interval = o_.terminal ? kRedrawIntervalNs : kPipeRedrawIntervalNs;
  if (!force && now - lastDrawNs_ < interval) return;
  std::string line = ProgressText(label, t);
  // The label alone (no file, no status) says nothing, and is left behind where a viewer shows
  // the CR-drawn line without going back ("receive:          receive: a.bin").
  if (line.size() <= label.size() + 2) return;
  lastDrawNs_ = now;
  if (line.size() > o_.width) line.resize(o_.width);  // a wrapped line cannot be redrawn with CR
  // A terminal erases the rest of the old line with an escape sequence; a terminal program's
  // window gets spaces, which every such window shows.
  std::string tail = o_.terminal ? "\x1b[K" : std::string(barLength_ > line.size() ? barLength_ - line.size() : 0, ' ');
  std::fprintf(o_.textOut, "\r%s%s", line.c_str(), tail.c_str());
  std::fflush(o_.textOut);
  barShown_ = true;
  barLength_ = std::max(barLength_, line.size());
}

// ", 64.0 KiB in 5.8 s (11.0 KiB/s)": what the file moved, until the remote side confirmed its end.
std::string ProgressDisplay::FileFigures(const std::string& label, uint64_t now) const {
  auto start = fileStarts_.find(label);
  auto moved = moved_.find(label);
  if (start == fileStarts_.end() || moved == moved_.end()) return "";
  double secs = (now - start->second) / 1e9;
  std::string out = ", " + FormatBytes(moved->second);
  char buf[64];
  std::snprintf(buf, sizeof buf, " in %.1f s", secs);
  out += buf;
  auto base = movedAtStart_.find(label);
  uint64_t timed = moved->second - (base == movedAtStart_.end() ? 0 : std::min(base->second, moved->second));
  if (secs >= 0.05 && timed > 0) out += " (" + FormatBytes(static_cast<uint64_t>(timed / secs)) + "/s)";
  return out;
}

void ProgressDisplay::OnEvent(const HostEvent& e, std::string_view label, const SessionTotals& totals) {
  if (o_.events) {
    Event(EventJson(e, label, (MonotonicNs() - startNs_) / 1e9));
  }
  if (e.kind == HostEventKind::kFileInfo) fileActive_[std::string(label)] = !e.path.empty();
  if (e.kind == HostEventKind::kFileDone || e.kind == HostEventKind::kFileFailed) fileActive_[std::string(label)] = false;
  std::string who(label);
  if (e.kind == HostEventKind::kFileInfo || e.kind == HostEventKind::kClockStart) {
    const uint64_t now = MonotonicNs();
    fileStarts_[who] = now;
    rates_[who].Reset();
    if (o_.progress == ProgressMode::kLines) lastDrawNs_ = now;  // the first line after 5 s
  }
  if (e.kind == HostEventKind::kBytesDone) {
    rates_[who].Add(MonotonicNs(), totals.currentDone);
    uint64_t moved = totals.currentDone > totals.currentBase ? totals.currentDone - totals.currentBase : 0;
    // The file's figures run from its first report, where data starts: a remote side that took
    // its time to answer does not slow the file's rate.
    if (!dataStarted_[who]) {
      dataStarted_[who] = true;
      fileStarts_[who] = MonotonicNs();
      movedAtStart_[who] = moved;
    }
    moved_[who] = moved;
  }
  if (e.kind == HostEventKind::kFileInfo) {
    moved_[who] = movedAtStart_[who] = 0;
    dataStarted_[who] = false;
  }
  if (e.kind == HostEventKind::kFileInfo && o_.showStoredName && label == "receive" && !e.path.empty()) {
    Line(who + ": stored as " + e.path + (e.text.empty() ? "" : " (" + e.text + ")"), true);
    return;
  }
  if (o_.quiet) return;
  switch (e.kind) {
    case HostEventKind::kFileInfo:
      if (!e.path.empty()) Line(who + ": " + (e.name.empty() ? e.path : e.name) + (e.text.empty() ? "" : " (" + e.text + ")"));
      else if (!e.text.empty()) Line(who + ": " + e.text);
      break;
    case HostEventKind::kFileDone:
      Line(who + ": " + totals.currentName + " done" + (e.text.empty() ? "" : " (" + e.text + ")") +
           FileFigures(who, MonotonicNs()));
      break;
    case HostEventKind::kFileFailed: {
      // A receiver can fail before any name came (a block where a header belongs): no empty name.
      const std::string name = e.path.empty() ? totals.currentName : e.path;
      if (name.empty() && !e.skipped) {
        Line(who + ": failed before a file was named" + (e.text.empty() ? "" : ": " + e.text));
        break;
      }
      Line(who + ": " + name +
           (e.skipped ? " skipped" + (e.text.empty() ? "" : " " + e.text) : " failed" + (e.text.empty() ? "" : ": " + e.text)));
      break;
    }
    case HostEventKind::kStatus:
      if (o_.progress == ProgressMode::kBar && (FileActive(label) || !e.text.empty())) Redraw(label, totals, true);
      else if (!e.text.empty() && e.text != lastLine_[who]) Line(who + ": " + e.text);  // no blanks, no repeats
      lastLine_[who] = e.text;
      break;
    case HostEventKind::kBytesDone:
    case HostEventKind::kTotalSize:
      Redraw(label, totals, false);
      break;
    default: break;
  }
}

}  // namespace tarsel::host
