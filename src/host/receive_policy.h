// What a receiving host does with an announced file name: sanitise it and apply the policy for a
// file that exists already. The result is the path handed back to the server (relative to its
// working directory, the destination directory).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel::host {

enum class ExistingPolicy {
  kRename,     // default: the first free "name.1", "name.2", ...
  kOverwrite,  // received under a temporary name, renamed over the old regular file when complete
  kResume,     // ZModem and B+ get the existing path and resume from its length; others act as kRename
  kRefuse,     // an empty path: the engine cannot create the file and reports it failed
};

std::optional<ExistingPolicy> ParseExistingPolicy(std::string_view text);
const char* ExistingPolicyName(ExistingPolicy p);

// One path component: the text after the last '/', '\\' or ':', without leading dots and dashes,
// control characters (0x00-0x1F, 0x7F) replaced by '_'; spaces and UTF-8 letters stay. An empty
// result ("", ".", "..", "-") becomes "UNTITLED".
std::string SanitiseName(std::string_view announced);

struct PolicyDecision {
  std::string path;      // the path to hand back; empty = the file is refused
  bool existed = false;  // a file of the sanitised name was there
  std::string replaces;  // kOverwrite: `path` is a temporary name; when complete it replaces this one
  bool resume = false;   // kResume: the path names the existing file, to be resumed
  std::string note;      // a short text for the user when the decision is not the plain name
};

// Decides the path for `announced` in directory `dir`. `maxLength` is the most bytes the server's
// path buffer holds without its NUL: names are shortened from the middle of the stem, keeping the
// extension (and before any ".N" suffix), to fit, so the server never cuts a path into another
// file's name. `resumeCapable` says whether the protocol resumes an existing file (ZModem, B+).
// `announcedLength`, when the sender gave one: an existing file at least that long is no partial
// copy, and kResume treats it as kRename does. Nothing existing is touched here: kOverwrite's file
// replaces the old one only once it is complete (the caller renames it).
PolicyDecision DecideReceivePath(const std::string& dir, std::string_view announced, ExistingPolicy policy,
                                 size_t maxLength, bool resumeCapable,
                                 std::optional<uint64_t> announcedLength = std::nullopt);

// Why a received file at `path` (relative to `dir`) could not be created or written, when the
// server gave no reason: the errno text of creating it ("Permission denied"), a full file system
// ("No space left on device"), the file-size limit ("File too large"); "" when none shows.
std::string WhyReceiveFailed(const std::string& dir, const std::string& path);

}  // namespace tarsel::host
