#include "host/session_report.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "host/protocol_names.h"
#include "platform/protocols.h"

namespace tarsel::host {
namespace {

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f s", s);
  return buf;
}

// Said only beside a failure the server reported itself: "completion code 5 (success)" next to
// "failed" would contradict the line it is in.
std::string CompletionText(uint16_t code) { return code == HC_SESSION_OK ? "" : "; completion code 13 (failure)"; }

std::string ServerEnd(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return "the transfer server was killed (signal " + std::to_string(WTERMSIG(status)) +
           (name ? std::string(", SIG") + name : std::string()) + ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "the transfer server exited with status " + std::to_string(WEXITSTATUS(status));
  return "the server ended";
}

}  // namespace

std::string SessionStartLine(const std::string& label, uint16_t protocol, const std::string& device,
                             uint32_t baud, int dataBits, char parity) {
  const ProtocolTraits* row = FindProtocol(protocol);
  const std::string name = row ? row->cliName : "?";
  std::string line = label == name ? label : label + " with " + name;  // "bplus on ...", not "bplus with bplus
  if (device.empty()) return line + " on stdin/stdout";
  return line + " on " + device + " (" + std::to_string(baud) + " " + std::to_string(dataBits) + parity + "1)";
}

bool MarksRemoteStart(HostEventKind kind, uint16_t protocol, uint16_t direction) {
  switch (kind) {
    case HostEventKind::kBytesDone: return true;
    case HostEventKind::kClockStart:
      return direction == kDirectionSend && TraitsOf(protocol).senderClockMarksRemote;
    case HostEventKind::kFileInfo:
      return TraitsOf(protocol).remoteChoosesDirection || (direction == kDirectionReceive && TraitsOf(protocol).announcesNames);
    default: return false;
  }
}

bool SessionFailed(const SessionFacts& f) {
  if (f.interrupted || f.startTimedOut || f.completion != HC_SESSION_OK) return true;
  if (f.totals.filesFailed > 0) return true;
  return TraitsOf(f.protocol).remoteChoosesDirection && f.totals.filesOk == 0 && f.totals.filesSkipped == 0;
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
  if (f.completion == 0) {
    std::string moved = t.filesOk + t.filesFailed == 0 ? "" : "; the file in flight failed";
    return "failed: " + ServerEnd(f.serverStatus) + " without a completion code" + moved + status +
           (f.lineTidied ? "; tarsel told the remote side and restored the line" : "");
  }
  if (!t.refusal.empty()) return "failed: " + t.refusal;
  if (TraitsOf(f.protocol).remoteChoosesDirection && t.filesOk == 0 && t.filesFailed == 0)
    return "failed: the remote host requested no transfer in " + Seconds(f.seconds) + status +
           " (B+ transfers are run by a B+ host: is one on the other end?)";
  // A session the server completed had an answer from the remote side, whatever marked it.
  // With a last status the engine said what it heard (a timeout, an XModem block where a header
  // belongs, the remote's own error): that is the reason, not a claim that nothing answered.
  if (!t.remoteStarted && f.completion != HC_SESSION_OK) {
    if (!status.empty())
      return "failed: the transfer never started in " + Seconds(f.seconds) + status + CompletionText(f.completion);
    return "failed: the transfer never started (no usable answer from the remote side in " + Seconds(f.seconds) +
           ")" + CompletionText(f.completion);
  }
  if (f.completion == HC_SESSION_OK) {
    // The session went through; files failed on the way (each has had its own line).
    return "failed: " + std::to_string(t.filesFailed) + " of " + std::to_string(t.filesOk + t.filesFailed) +
           " file" + (t.filesOk + t.filesFailed == 1 ? "" : "s") + " did not arrive" + status;
  }
  return "failed" + (t.lastStatus.empty() ? std::string() : ": " + t.lastStatus) + CompletionText(f.completion);
}

}  // namespace tarsel::host
