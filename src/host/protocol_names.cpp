/*
 * Turns command-line words into host codes by a case-blind search of name tables, where an entry's
 * index is its code; unmatched text gives nullopt.
 */
#include "host/protocol_names.h"

#include <cctype>

namespace tarsel::host {

namespace {
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

std::optional<uint16_t> ParseProtocol(std::string_view text) {
  // Only a lone digit is taken as a code: "7" gives 7, while "07" goes on to the names.
  if (text.size() == 1 && text[0] >= '0' && text[0] < '0' + kProtocolCount)
    return static_cast<uint16_t>(text[0] - '0');
  for (int i = 0; i < kProtocolCount; ++i)
    if (SameIgnoringCase(text, kProtocols[i].cliName)) return static_cast<uint16_t>(i);
  return std::nullopt;
}

std::optional<uint16_t> ParseWindowMode(std::string_view text) {
  static const char* const kModes[] = {"hidden", "normal", "modal"};
  // The bound must match the length of kModes; "Modal" gives 2.
  for (uint16_t i = 0; i < 3; ++i)
    if (SameIgnoringCase(text, kModes[i])) return i;
  return std::nullopt;
}

}  // namespace tarsel::host
