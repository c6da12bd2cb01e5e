/*
 * Converts a file time between the server's status text, a date to show and the stamp on the
 * stored file, each step reporting failure through its return value.
 */
#include "host/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace tarsel::host {

std::optional<int64_t> ParseFileTimeStatus(std::string_view text) {
  constexpr std::string_view kPrefix = "filetime: ";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = text.substr(kPrefix.size());
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // A lone '-' has no digits left by now and is refused like an empty number.
  if (digits.empty() || digits.size() > 18) return std::nullopt;  // 18 digits cannot overflow int64
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::string FormatFileDate(int64_t seconds) {
  if (seconds < LONG_MIN || seconds > LONG_MAX) return "";
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  // Null when the year does not fit tm's int field.
  if (!localtime_r(&t, &local)) return "";
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) == 0) return "";
  return buf;
}

int ApplyFileTime(const std::string& path, int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = 0;
  // With UTIME_NOW the current time is used and tv_sec is ignored.
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

}  // namespace tarsel::host
