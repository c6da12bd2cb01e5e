#include "shell/server_options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/host_codes.h"

namespace tarsel {
namespace {

// The value after `prefix` when `word` starts with it, else null.
const char* ValueOf(const std::string& word, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return word.compare(0, n, prefix) == 0 ? word.c_str() + n : nullptr;
}

// Digits only (no sign, no space, nothing after them).
bool Digits(const char* v, unsigned long long& out) {
  char* end = nullptr;
  out = std::strtoull(v, &end, 10);
  return *v >= '0' && *v <= '9' && *end == '\0';
}

void TakeStartTimeout(const char* v, ServerOptions& o) {
  unsigned long long seconds = 0;
  if (!Digits(v, seconds)) return;
  o.xy.startWaitSet = true;
  // Beyond the 49 days a deadline can hold, the wait has no limit either.
  o.xy.startWaitNever = seconds == 0 || seconds > 0xFFFFFFFFu / 1000;
  o.xy.startWaitMs = o.xy.startWaitNever ? 0 : static_cast<uint32_t>(seconds * 1000);
  // ZModem counts its wait in seconds of a signed 32-bit millisecond count; a longer one is left out.
  if (seconds <= 0x7FFFFFFF / 1000) o.zm.startTimeoutS = static_cast<int32_t>(seconds);
}

}  // namespace

ServerOptions ParseServerArguments(const std::vector<std::string>& words) {
  ServerOptions o;
  for (const std::string& w : words) {
    const char* v = nullptr;
    if (w == kArgPacingOff) o.pacingOff = true;
    else if (w == kArgFileModeOn) o.zm.sendFileMode = true;
    else if (w == kArgReceivedModes) o.receivedModes = true;
    else if (w == kArgBPlusMarks) o.bplus.marks = true;
    else if (w == kArgZModemWindowReceiver) o.zm.windowFromReceiver = true;
    else if (w == kArgZModemExtensions) o.zm.extensions = true;
    else if (w == kArgCancelMark) o.cancelMark = true;
    else if (w == kArgKermitExtensions) o.kermit.extensions = true;
    else if (w == kArgKermitNamesLiteral) o.kermit.literalNames = true;
    else if (w == kArgKermitPrefixAll) o.kermit.prefixAll = true;
    else if (w == kArgKermitTextAsIs) o.kermit.textAsIs = true;
    else if ((v = ValueOf(w, kArgProgressInterval))) {
      // Within a minute; anything else leaves every report going at once.
      unsigned long long ms = 0;
      if (Digits(v, ms) && ms >= 1 && ms <= 60000) o.progressIntervalMs = static_cast<uint32_t>(ms);
    } else if ((v = ValueOf(w, kArgStartTimeout))) {
      TakeStartTimeout(v, o);
    } else if ((v = ValueOf(w, kArgKermitPacketLength))) {
      o.kermit.maxPacket = std::clamp(std::atoi(v), 95, kKermitMaxLong);
    } else if ((v = ValueOf(w, kArgKermitWindow))) {
      o.kermit.maxWindow = std::clamp(std::atoi(v), 1, kKermitMaxWindow);
    }
  }
  return o;
}

}  // namespace tarsel
