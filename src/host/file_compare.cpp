/*
 * Checks received copies against their sources, with both files loaded whole into memory.
 * CompareAndReport pairs the two lists by index, settles the cases where there is no copy to open,
 * and leaves the contents to CompareReceived, which returns the match and fills in the verdict
 * text. A mismatch does not stop the loop, so each source gets its line and the result covers the
 * whole list.
 */
#include "host/file_compare.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tarsel::host {
namespace {

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

bool CompareReceived(const std::string& source, const std::string& received, bool padOk, std::string& verdict) {
  if (received == source) {
    verdict = "identical";
    return true;
  }
  if (received.size() > source.size() && received.compare(0, source.size(), source) == 0) {
    size_t extra = received.size() - source.size();
    // The search starts where the source ends, so 0x1A bytes belonging to the source play no part:
    // 1000 bytes received as 1024 leave 24 to check.
    bool allPad = received.find_first_not_of('\x1A', source.size()) == std::string::npos;
    if (padOk && allPad) {
      verdict = "identical, padded with " + std::to_string(extra) + " bytes of 0x1A";
      return true;
    }
    verdict = "the source plus " + std::to_string(extra) + " extra bytes";
    return false;
  }
  size_t n = std::min(source.size(), received.size());
  size_t at = 0;
  while (at < n && source[at] == received[at]) ++at;
  // Equal copies and longer ones that begin with the source have returned above, so reaching n
  // means a shorter copy. Offsets count from 0: abXd against abcd differs from byte 2.
  verdict = at == n ? "short: " + std::to_string(received.size()) + " of " + std::to_string(source.size()) + " bytes"
                    : "differs from byte " + std::to_string(at);
  return false;
}

bool CompareAndReport(const std::vector<std::string>& files, const std::vector<std::string>& receivedPaths,
                      const std::string& destDir, bool padOk, const std::string& note, ProgressDisplay& display,
                      bool refusedIsSkip, const std::vector<std::string>* shown) {
  bool allMatch = true;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string verdict;
    std::string src, got;
    ReadWhole(files[i], src);
    // Has to come before the tests below, which index receivedPaths[i].
    if (i >= receivedPaths.size()) {
      verdict = "not received";
      allMatch = false;
    } else if (receivedPaths[i].empty() && refusedIsSkip) {
      verdict = "skipped (it exists: --existing refuse)";
    } else if (receivedPaths[i].empty()) {
      verdict = "not received (refused)";
      allMatch = false;
    } else if (!ReadWhole(destDir + "/" + receivedPaths[i], got)) {
      verdict = "not received (" + receivedPaths[i] + " missing)";
      allMatch = false;
    } else if (!CompareReceived(src, got, padOk, verdict)) {
      allMatch = false;
    }
    const std::string& name = shown && i < shown->size() ? (*shown)[i] : files[i];
    display.Line("tarsel: loop: " + name + ": " + verdict + note, true);
  }
  return allMatch;
}

}  // namespace tarsel::host
