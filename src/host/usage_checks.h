// Checks of a tarsel command line that need more than the option parser: each returns an empty
// text or the one-line usage error, found before the line is touched.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarsel::host {

// XModem carries no name and no end of batch: one file per session.
std::string CheckSendCount(uint16_t protocol, const std::vector<std::string>& files);

// `tarsel receive -p xmodem* NAME`: XModem announces no name, so the user gives one, as to `rx FILE`.
// NAME may have a directory part (then it is the destination, and -d must not be given as well);
// it is split into `dir` (left alone when NAME has none) and the file name `base`.
std::string CheckReceiveName(uint16_t protocol, const std::string& name, bool dirGiven, std::string& dir,
                             std::string& base);

// The destination directory of a receive: it must exist, be a directory, and take a new file
// (tried with an unnamed file, so nothing shows in it). "cannot write to DIR: Permission denied".
std::string CheckReceiveDir(const std::string& dir);

// Said once when the server's window was asked for but there is no display to show it on; "" when
// there is one, or no window was asked for.
std::string NoDisplayNote(uint16_t windowMode, const char* display);

}  // namespace tarsel::host
