/*
 * Turns a HostEvent into one JSON object by appending text to a string. EventJson writes the time,
 * session and event fields, then a switch on the kind adds the fields that kind carries. Strings
 * taken from the event and the session label go through JsonString, where the quoting and escaping
 * happen; field keys and the names from EventName are plain literals and go in unescaped. The
 * functions keep no state between calls, and the returned object has no trailing newline.
 */
#include "host/event_json.h"

#include <cstdio>

#include "host/file_times.h"

namespace tarsel::host {
namespace {

// Length of a valid UTF-8 sequence starting at s[i] (no overlongs, no surrogates), or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // The bounds test comes first, so the reads of b(i + k) below stay inside the text; a sequence
  // cut off by the end of the text counts as invalid.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // E0 with a second byte under A0 would spell a value that fits in fewer bytes, and ED with A0 or
  // more would spell a surrogate (ED A0 80 is U+D800).
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  // F0 with a second byte under 90 is overlong; F4 with 90 or more lies past U+10FFFF.
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

void AppendU(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = Utf8Length(text, i);
      if (n) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        AppendU(out, c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) AppendU(out, c);
        else out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

const char* EventName(HostEventKind kind) {
  switch (kind) {
    case HostEventKind::kQuery: return "query";
    case HostEventKind::kFileInfo: return "file_info";
    case HostEventKind::kTotalSize: return "total_size";
    case HostEventKind::kBytesDone: return "bytes_done";
    case HostEventKind::kStatus: return "status";
    case HostEventKind::kClockStart: return "clock_start";
    case HostEventKind::kErrorCount: return "error_count";
    case HostEventKind::kFileTime: return "file_time";
    case HostEventKind::kFileDone: return "file_done";
    case HostEventKind::kFileFailed: return "file_failed";
    case HostEventKind::kEnable: return "enable";
    case HostEventKind::kCompletion: return "completion";
    case HostEventKind::kUnknown: return "unknown";
    case HostEventKind::kLinkClosed: return "link_closed";
  }
  return "unknown";
}

std::string EventJson(const HostEvent& e, std::string_view session, double seconds) {
  char t[32];
  std::snprintf(t, sizeof t, "%.3f", seconds);
  std::string out = std::string("{\"t\":") + t + ",\"session\":" + JsonString(session) + ",\"event\":\"" +
                    EventName(e.kind) + "\"";
  auto num = [&](const char* key, uint64_t v) { out += std::string(",\"") + key + "\":" + std::to_string(v); };
  auto str = [&](const char* key, const std::string& v) { out += std::string(",\"") + key + "\":" + JsonString(v); };
  switch (e.kind) {
    case HostEventKind::kQuery: num("code", e.code); num("answer", e.value); break;
    case HostEventKind::kFileInfo:
      str("name", e.name);
      // The path is written even when empty, which is how a refused file shows; the note appears
      // only when there is one.
      str("path", e.path);
      if (!e.text.empty()) str("note", e.text);
      break;
    case HostEventKind::kTotalSize:
    case HostEventKind::kBytesDone: num("value", e.value); break;
    case HostEventKind::kStatus: str("text", e.text); break;
    case HostEventKind::kFileTime:
      // Not through num, which takes an unsigned value: a time before 1970 such as -1 would come
      // out as 18446744073709551615.
      out += ",\"value\":" + std::to_string(e.fileTime);
      str("date", FormatFileDate(e.fileTime));
      break;
    case HostEventKind::kFileDone:
      if (!e.text.empty()) str("note", e.text);
      break;
    case HostEventKind::kFileFailed:
      if (!e.text.empty()) str("note", e.text);
      if (!e.path.empty()) str("path", e.path);
      if (e.skipped) out += ",\"skipped\":true";
      break;
    case HostEventKind::kEnable: num("window", e.value); out += e.code ? ",\"enable\":true" : ",\"enable\":false"; break;
    case HostEventKind::kCompletion:
      num("code", e.code);
      out += e.code == HC_SESSION_OK ? ",\"ok\":true" : ",\"ok\":false";
      break;
    case HostEventKind::kUnknown: num("code", e.code); num("value", e.value); break;
    case HostEventKind::kLinkClosed: str("reason", e.text); break;
    default: break;
  }
  out += "}";
  return out;
}

}  // namespace tarsel::host
