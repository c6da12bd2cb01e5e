// Protocol names of the tarsel command line and their host codes (0..7).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/protocols.h"

namespace tarsel::host {

// A protocol's command-line name (platform/protocols.h, case-insensitive) or its code "0".."7".
// Nothing for anything else.
std::optional<uint16_t> ParseProtocol(std::string_view text);

// Window mode names hidden/normal/modal -> 0/1/2.
std::optional<uint16_t> ParseWindowMode(std::string_view text);

}  // namespace tarsel::host
