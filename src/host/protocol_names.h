// Protocol names of the tarsel command line and their host codes (0..7).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarsel::host {

inline constexpr int kHostProtocolCount = 8;
inline constexpr uint16_t kProtocolLastXModem = 2;  // xmodem, xmodem-crc, xmodem-1k: one unnamed file
inline constexpr uint16_t kProtocolKermit = 6;
inline constexpr uint16_t kProtocolYModemG = 4;
inline constexpr uint16_t kProtocolZModem = 5;
inline constexpr uint16_t kProtocolBPlus = 7;

// Command-line names in code order: xmodem xmodem-crc xmodem-1k ymodem ymodem-g zmodem kermit bplus.
extern const char* const kProtocolCliNames[kHostProtocolCount];

// A name from the list above (case-insensitive) or a code "0".."7". Nothing for anything else.
std::optional<uint16_t> ParseProtocol(std::string_view text);

// Window mode names hidden/normal/modal -> 0/1/2.
std::optional<uint16_t> ParseWindowMode(std::string_view text);

}  // namespace tarsel::host
