#include "host/session_report.h"

#include <cstdio>

#include "host/protocol_names.h"

namespace tarsel::host {
namespace {

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f s", s);
  return buf;
}

std::string CompletionText(uint16_t code) {
  return code == HC_SESSION_OK ? "completion code 5 (success)" : "completion code 13 (failure)";
}

}  // namespace

std::string SessionStartLine(const std::string& label, uint16_t protocol, const std::string& device,
                             uint32_t baud, int dataBits, char parity) {
  std::string line = label + " with " + (protocol < kProtocolCount ? kProtocolCliNames[protocol] : "?");
  if (device.empty()) return line + " on stdin/stdout";
  return line + " on " + device + " (" + std::to_string(baud) + " " + std::to_string(dataBits) + parity + "1)";
}

bool MarksRemoteStart(HostEventKind kind, uint16_t protocol, uint16_t direction) {
  switch (kind) {
    case HostEventKind::kBytesDone: return true;
    case HostEventKind::kClockStart:
      return direction == kDirectionSend && protocol <= kYModemG;
    case HostEventKind::kFileInfo:
      return protocol == kBPlus || (direction == kDirectionReceive && protocol > kProtocolLastXModem);
    default: return false;
  }
}

bool SessionFailed(const SessionFacts& f) {
  if (f.interrupted || f.startTimedOut || f.completion != HC_SESSION_OK) return true;
  if (f.totals.filesFailed > 0) return true;
  return f.protocol == kBPlus && f.totals.filesOk == 0;
}

bool SessionCancelled(const SessionFacts& f) { return f.interrupted || (f.totals.serverCancelled && !f.startTimedOut); }

std::string OutcomeWord(const SessionFacts& f) {
  if (SessionCancelled(f)) return "cancelled";
  return SessionFailed(f) ? "failed" : "complete";
}

std::string FailureReason(const SessionFacts& f) {
  if (!SessionFailed(f)) return "";
  const SessionTotals& t = f.totals;
  std::string status = t.lastStatus.empty() ? "" : "; last status \"" + t.lastStatus + "\"";
  // The server tells the remote side and restores the line before it posts its code: without the
  // code (a server that had to be stopped), neither can be vouched for.
  const std::string told = f.completion != 0 ? "the remote side was told and the line restored"
                                             : "the server did not finish its cancel and was stopped: the remote side "
                                               "may not have been told";
  if (SessionCancelled(f)) return "cancelled: " + told;
  if (f.startTimedOut)
    return "gave up: no answer from the remote side within " + std::to_string(f.startTimeoutS) +
           " s (--start-timeout); " + told;
  if (f.completion == 0) return "failed: the server ended without a completion code" + status;
  if (!t.refusal.empty()) return "failed: " + t.refusal;
  if (f.protocol == kBPlus && t.filesOk == 0 && t.filesFailed == 0)
    return "failed: the remote host requested no transfer in " + Seconds(f.seconds) + status +
           " (B+ transfers are run by a B+ host: is one on the other end?)";
  if (!t.remoteStarted)
    return "failed: the transfer never started (no usable answer from the remote side in " + Seconds(f.seconds) +
           ")" + status + "; " + CompletionText(f.completion);
  if (f.completion == HC_SESSION_OK) {
    // The session went through; files failed on the way (each has had its own line).
    return "failed: " + std::to_string(t.filesFailed) + " of " + std::to_string(t.filesOk + t.filesFailed) +
           " file" + (t.filesOk + t.filesFailed == 1 ? "" : "s") + " did not arrive" + status;
  }
  return "failed" + (t.lastStatus.empty() ? std::string() : ": " + t.lastStatus) + "; " + CompletionText(f.completion);
}

}  // namespace tarsel::host
