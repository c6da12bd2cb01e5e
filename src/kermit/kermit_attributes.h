// Kermit attribute packets (A) and the received-name rule of the extensions.
//
// An attribute packet's data is a list of attributes, each a tag character, tochar(length) and
// that many characters of value; it is not control-prefixed. We send:
//   '"' "B8"                   binary file, 8-bit bytes
//   '#' "yyyymmdd hh:mm:ss"    the modification time, local time (what Kermit calls the date)
//   '!' size in K              the length in units of 1024 bytes, rounded up
//   '1' size                   the exact length in bytes, decimal
//   '.' "U1", ',' mode         Unix, and the permission bits in octal
// and take from a peer's packet the exact length ('1', else '!' times 1024) and the date '#'
// ("[yy]yymmdd[ hh:mm[:ss]]") and the type '"' ("A" text, "B" binary); every other attribute is
// passed over. A value that runs past the
// packet ends the list.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace tarsel {

struct KermitFileAttributes {
  bool hasSize = false;
  uint64_t size = 0;
  bool hasTime = false;
  time_t mtime = 0;
  bool text = false;  // the type attribute says text ("A..."): lines end in CR LF on the wire
  bool unixSender = false;  // the system id ('.') is a Unix one ("U...")
  int mode = -1;            // the protection in the sender's own form (','), octal; -1: none
};

// Writes the attribute data for a file into out (at most `capacity` characters); returns its length.
// `mode` (the file's permission bits, or -1) goes as system id "U1" and the protection ','.
int KermitBuildAttributes(char* out, size_t capacity, uint64_t size, time_t mtime, int mode = -1);
KermitFileAttributes KermitParseAttributes(const char* data, int len);
// "yyyymmdd hh:mm:ss" of a time in local time; false when it cannot be shown.
bool KermitFormatDate(time_t t, char* out, size_t capacity);
// Reads a Kermit date; false when the text is not one.
bool KermitParseDate(const char* text, int len, time_t& out);

// Stores an all-upper-case name in lower case, as Kermit receivers on Unix do: a name with at
// least one ASCII capital and no small letter has its ASCII capitals lowered; others stay.
void KermitLowerCaseName(char* name);

}  // namespace tarsel
