#include "host/usage_checks.h"

#include "host/protocol_names.h"

namespace tarsel::host {

std::string CheckSendCount(uint16_t protocol, const std::vector<std::string>& files) {
  if (protocol <= kProtocolLastXModem && files.size() > 1)
    return std::string(kProtocolCliNames[protocol]) + " sends one file per session (the receiver takes one): " +
           "use -p ymodem or -p zmodem to send several";
  return "";
}

}  // namespace tarsel::host
