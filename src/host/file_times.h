// The sender's modification time of a received file: the server reports it as the status text
// "filetime: N" (seconds since 1970, decimal); the host applies it to the stored file once the file
// is complete and shows it as a date, never as the raw number.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel::host {

// N of a text that is exactly "filetime: N" (an optional '-', decimal digits); nothing otherwise.
std::optional<int64_t> ParseFileTimeStatus(std::string_view text);

// "2001-09-09 01:46:40" in local time; "" for a time the C library cannot convert.
std::string FormatFileDate(int64_t seconds);

// Sets the file's modification time (its access time to now); the link itself for a symlink,
// so a name placed by the remote side never retimes a file elsewhere. Returns 0 or the errno.
int ApplyFileTime(const std::string& path, int64_t seconds);

}  // namespace tarsel::host
