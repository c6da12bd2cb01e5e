// `tarsel bplus`: one B+ session in which the remote host chooses the direction. It may ask for
// one of the files offered (an upload) or send a file, stored in the directory under the receive
// policy (a download); nothing else is read or written.
#pragma once
#include <string>
#include <vector>

#include "host/receive_policy.h"
#include "host/run_commands.h"

namespace tarsel::host {

// The B+ name buffer holds 63 characters: an offered path must fit it as the server sees it.
inline constexpr size_t kMaxBPlusPath = 63;

struct BPlusOptions : CommonOptions {
  std::vector<std::string> files;  // may be empty: downloads only
  std::string dir = ".";
  ExistingPolicy existing = ExistingPolicy::kRename;
};

// Checks the offered files (readable regular files whose paths fit) and the directory; returns an
// empty text or the one-line usage error.
std::string CheckBPlusOptions(const BPlusOptions& o);

int RunBPlus(const BPlusOptions& o);

}  // namespace tarsel::host
