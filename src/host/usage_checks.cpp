#include "host/usage_checks.h"

#include "host/protocol_names.h"

namespace tarsel::host {

std::string CheckSendCount(uint16_t protocol, const std::vector<std::string>& files) {
  if (protocol <= kProtocolLastXModem && files.size() > 1)
    return std::string(kProtocolCliNames[protocol]) + " sends one file per session (the receiver takes one): " +
           "use -p ymodem or -p zmodem to send several";
  return "";
}

std::string CheckReceiveName(uint16_t protocol, const std::string& name, bool dirGiven, std::string& dir,
                             std::string& base) {
  base.clear();
  if (name.empty()) return "";
  if (protocol > kProtocolLastXModem)
    return "a file name is only taken by an XModem receive (" + std::string(kProtocolCliNames[protocol]) +
           " stores the names the sender gives; -d chooses the directory): " + name;
  size_t slash = name.find_last_of('/');
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  if (file.empty() || file == "." || file == "..") return "not a file name: " + name;
  if (slash != std::string::npos) {
    if (dirGiven) return "give the directory either with -d or in the file name, not both: " + name;
    dir = slash == 0 ? "/" : name.substr(0, slash);
  }
  base = file;
  return "";
}

}  // namespace tarsel::host
