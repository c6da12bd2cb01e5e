/*
 * Shortens names by byte count, keeping UTF-8 sequences whole; the in-place form copies the string
 * form's result back over its buffer.
 */
#include "platform/file_names.h"

#include <cstring>

namespace tarsel {
namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string FitFileName(std::string_view name, size_t max) {
  if (name.size() <= max) return std::string(name);
  std::string_view stem = name, ext;
  size_t dot = name.rfind('.');
  // A leading dot starts no extension; ".txt" is kept only from a max of 12 up.
  if (dot != std::string_view::npos && dot > 0 && (name.size() - dot) * 3 <= max) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (max < ext.size() + 3) {  // no room for a start, the mark and an end: the plain start
    size_t end = max;
    while (end > 0 && IsContinuation(name[end])) --end;
    return std::string(name.substr(0, end));
  }
  const size_t room = max - ext.size() - 1;  // the stem's bytes around the '~'
  size_t head = room - room / 2;
  while (head > 0 && IsContinuation(stem[head])) --head;
  // Taken after head has backed up, so bytes it gave up go to the tail: stem 18, room 11, head 6
  // gives 13.
  size_t tail = stem.size() - (room - head);
  while (tail < stem.size() && IsContinuation(stem[tail])) ++tail;
  std::string out(stem.substr(0, head));
  out += '~';
  out += stem.substr(tail);
  out += ext;
  return out;
}

void FitFileNameInPlace(char* name, size_t max) {
  size_t n = std::strlen(name);
  if (n <= max) return;
  std::string fitted = FitFileName(std::string_view(name, n), max);
  // At most max bytes, fewer than the old name had, so the NUL fits too.
  std::memcpy(name, fitted.c_str(), fitted.size() + 1);
}

}  // namespace tarsel
