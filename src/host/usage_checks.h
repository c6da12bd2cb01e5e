// Checks of a tarsel command line that need more than the option parser: each returns an empty
// text or the one-line usage error, found before the line is touched.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarsel::host {

// The senders' name and path buffers hold 192 bytes with the NUL.
inline constexpr size_t kMaxSendPath = 191;
// A longer path is handed over as /tmp/tarsel-send-XXXXXX/NAME (SendLinks): NAME's room.
inline constexpr size_t kMaxSendLinkedName = kMaxSendPath - sizeof("/tmp/tarsel-send-XXXXXX");

// Checks the files to send: each must open for reading as a regular file, and a path longer than
// the senders' buffers must have a base name that fits a short stand-in. Returns an empty text,
// or the one-line error.
std::string CheckSendFiles(const std::vector<std::string>& files);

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
