// Checks of a tarsel command line that need more than the option parser: each returns an empty
// text or the one-line usage error, found before the line is touched.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarsel::host {

// XModem carries no name and no end of batch: one file per session.
std::string CheckSendCount(uint16_t protocol, const std::vector<std::string>& files);

}  // namespace tarsel::host
