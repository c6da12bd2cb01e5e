// Kermit attribute packets: building ours, reading the peer's.
#include "kermit/kermit_attributes.h"

#include <cstdio>
#include <cstring>

#include "kermit/kermit_link.h"

namespace tarsel {
namespace {

// Appends one attribute; false when it does not fit.
bool Put(char* out, size_t capacity, int& n, char tag, const char* value) {
  size_t len = std::strlen(value);
  // The length travels as one printable character, so 94 ('~') is the most it can say. A refusal
  // leaves out and n untouched, and a shorter attribute can still follow.
  if (len > 94 || n + 2 + len > capacity) return false;
  out[n++] = tag;
  out[n++] = static_cast<char>(tochar(static_cast<int>(len)));
  std::memcpy(out + n, value, len);
  n += static_cast<int>(len);
  return true;
}

// Reads exactly count digits; the caller makes sure that many characters are there.
bool Digits(const char* p, int count, int& value) {
  value = 0;
  for (int i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + (p[i] - '0');
  }
  return true;
}

}  // namespace

bool KermitFormatDate(time_t t, char* out, size_t capacity) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) return false;
  // With a four-digit year the text is 17 characters, so out needs 18 bytes; strftime returns 0
  // when it has fewer.
  return std::strftime(out, capacity, "%Y%m%d %H:%M:%S", &tm) > 0;
}

bool KermitParseDate(const char* text, int len, time_t& out) {
  // The date: 8 digits (yyyymmdd) or 6 (yymmdd, 19yy); then optionally " hh:mm" and ":ss".
  int digits = 0;
  while (digits < len && text[digits] >= '0' && text[digits] <= '9') ++digits;
  struct tm tm = {};
  int y = 0, m = 0, d = 0;
  if (digits == 8) {
    if (!Digits(text, 4, y) || !Digits(text + 4, 2, m) || !Digits(text + 6, 2, d)) return false;
  } else if (digits == 6) {
    if (!Digits(text, 2, y) || !Digits(text + 2, 2, m) || !Digits(text + 4, 2, d)) return false;
    y += 1900;
  } else {
    return false;
  }
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  int hh = 0, mm = 0, ss = 0;
  const char* p = text + digits;
  int rest = len - digits;
  // A tail that is too short or has another shape is passed over and the time stays at midnight;
  // seconds are read only when 9 characters remain.
  if (rest >= 6 && p[0] == ' ' && p[3] == ':') {
    if (!Digits(p + 1, 2, hh) || !Digits(p + 4, 2, mm)) return false;
    if (rest >= 9 && p[6] == ':' && !Digits(p + 7, 2, ss)) return false;
  }
  if (hh > 23 || mm > 59 || ss > 60) return false;
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // Lets mktime work out whether daylight saving time held on that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  out = t;
  return true;
}

// The results of Put are ignored: an attribute that does not fit is left out and the next one is
// still tried. The data gets no closing NUL.
int KermitBuildAttributes(char* out, size_t capacity, uint64_t size, time_t mtime, int mode) {
  int n = 0;
  char value[32];
  Put(out, capacity, n, '"', "B8");
  if (mode >= 0) {
    // The permission bits in the Unix form, which a receiver that knows the system takes.
    Put(out, capacity, n, '.', "U1");
    std::snprintf(value, sizeof value, "%o", static_cast<unsigned>(mode) & 0777);
    Put(out, capacity, n, ',', value);
  }
  if (KermitFormatDate(mtime, value, sizeof value)) Put(out, capacity, n, '#', value);
  // Rounds up: 1025 bytes give 2048 / 1024 = 2, and an empty file gives 0.
  std::snprintf(value, sizeof value, "%llu", static_cast<unsigned long long>((size + 1023) / 1024));
  Put(out, capacity, n, '!', value);
  std::snprintf(value, sizeof value, "%llu", static_cast<unsigned long long>(size));
  Put(out, capacity, n, '1', value);
  return n;
}

KermitFileAttributes KermitParseAttributes(const char* data, int len) {
  KermitFileAttributes a;
  // Set by '1', so that a '!' after it cannot replace the exact size with the rounded one; a '!'
  // before it is overwritten.
  bool exact = false;
  for (int i = 0; i + 1 < len;) {
    const char tag = data[i];
    const int l = unchar(data[i + 1]);
    if (l < 0 || i + 2 + l > len) break;
    const char* v = data + i + 2;
    auto number = [&](uint64_t& out) {
      // Nineteen digits stay below 2^64, so x cannot overflow.
      if (l == 0 || l > 19) return false;
      uint64_t x = 0;
      for (int j = 0; j < l; ++j) {
        if (v[j] < '0' || v[j] > '9') return false;
        x = x * 10 + static_cast<uint64_t>(v[j] - '0');
      }
      out = x;
      return true;
    };
    uint64_t x = 0;
    if (tag == '1' && number(x)) {
      a.size = x;
      a.hasSize = exact = true;
    } else if (tag == '!' && !exact && number(x) && x <= UINT64_MAX / 1024) {
      a.size = x * 1024;
      a.hasSize = true;
    } else if (tag == '#') {
      // A later date that does not parse clears hasTime again.
      a.hasTime = KermitParseDate(v, l, a.mtime);
    } else if (tag == '"' && l >= 1) {
      a.text = v[0] == 'A';
    } else if (tag == '.') {
      a.unixSender = l >= 1 && v[0] == 'U';
    } else if (tag == ',' && l >= 1 && l <= 6) {
      int m = 0;
      bool octal = true;
      for (int j = 0; j < l; ++j) {
        octal = octal && v[j] >= '0' && v[j] <= '7';
        m = m * 8 + (v[j] - '0');
      }
      // Six octal digits have room for more than permissions: 100644 is cut to 644. One bad digit
      // leaves a.mode as it was.
      if (octal) a.mode = m & 07777;
    }
    // Steps over tag, length and value whatever the tag was, which is how unknown attributes are
    // passed over.
    i += 2 + l;
  }
  return a;
}

void KermitLowerCaseName(char* name) {
  bool upper = false, lower = false;
  for (const char* p = name; *p; ++p) {
    upper = upper || (*p >= 'A' && *p <= 'Z');
    lower = lower || (*p >= 'a' && *p <= 'z');
  }
  // README.TXT becomes readme.txt, while ReadMe and 123 stay as they are.
  if (!upper || lower) return;
  for (char* p = name; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
}

}  // namespace tarsel
