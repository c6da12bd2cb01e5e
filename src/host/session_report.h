// What tarsel says about a session once it is over: the outcome word of the summary, the one-line
// reason of a failure, and the exit status. All three are read from the same facts, so the
// summary's last word and the exit status never disagree.
#pragma once
#include <cstdint>
#include <string>

#include "host/host_session.h"

namespace tarsel::host {

// The first progress line: "send with zmodem on /dev/ttyUSB0 (115200 8N1)", "receive with kermit
// on stdin/stdout". `device` empty means stdin/stdout.
std::string SessionStartLine(const std::string& label, uint16_t protocol, const std::string& device,
                             uint32_t baud, int dataBits, char parity);

// Whether an event shows that the remote side has started the transfer: data moved (bytes done),
// an XModem/YModem sender's clock started (the receiver's start character came), or a name the
// remote side announced (YModem, ZModem, Kermit receive; B+ either way, whose host asks for files).
bool MarksRemoteStart(HostEventKind kind, uint16_t protocol, uint16_t direction);

struct SessionFacts {
  uint16_t protocol = 0;
  uint16_t direction = kDirectionSend;
  uint16_t completion = 0;     // 5, 13, or 0 when the server ended without one
  bool interrupted = false;    // Ctrl-C or a quit signal
  bool startTimedOut = false;  // tarsel gave up: the remote side had not started in time
  int startTimeoutS = 0;
  double seconds = 0;          // the session's length
  int serverStatus = 0;        // the server's end as waitpid reported it (a signal when it was killed)
  bool lineTidied = false;     // the server left without its completion code and tarsel sent the
                               // abort sequence and restored the line in its place
  SessionTotals totals;
};

// The session failed as far as the user is concerned: the server said so, any file failed (also
// when the batch went on past it), or, for B+ (whose sessions always end with success), no file
// moved at all.
bool SessionFailed(const SessionFacts& f);
// The session was cancelled by the user: Ctrl-C here, or the server's window (Cancel, Escape, its
// close) or a signal to the server, which then says so before its completion code. A start timeout
// is tarsel giving up, not a cancel.
bool SessionCancelled(const SessionFacts& f);
// "complete", "failed" or "cancelled".
std::string OutcomeWord(const SessionFacts& f);
// Why the session failed, for the line "tarsel: send (zmodem) ..."; empty when it did not.
std::string FailureReason(const SessionFacts& f);

}  // namespace tarsel::host
