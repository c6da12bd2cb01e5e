#include "shell/session.h"

#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"
#include "platform/protocols.h"

namespace tarsel {
namespace {

// What waits on the line before a sender has said anything is stale: the end of an earlier
// session, another program's abort sequence (ten CAN that a ZModem sender took for the receiver's
// cancel, ending in 0.02 s), a shell's echo. It goes before the engine's first byte, as the
// receivers drop theirs before their first start character. Only a sender that speaks first
// drops it: an X/YModem sender's receiver speaks first (the sender takes its waiting start
// character from among the stale bytes itself), and in B+ the remote side decides the direction.
void DropStaleInputBeforeSending(Session& s) {
  if (s.sessionDirection == kDirectionSend && TraitsOf(s.sessionProtocol).senderSpeaksFirst) CommPurgeInput(s);
}

}  // namespace

void RunSession(Session& s, const EngineTable& engines) {
  // Steps 1-4 (the active window, the handle, the registered message, the no-host box) are the
  // program entry's: a session always has a host handle.
  s.sessionProtocol = QueryHost(s, HC_PROTOCOL);                                       // 5
  if (!CommOpenPort(s)) ShowMessageBox(s, "File Transfer", "Port is not open.", kIconStop);  // 6
  s.cancelRequested = 0;                                                               // 7
  s.windowMode = QueryHost(s, HC_WINDOW_MODE);                                         // 8
  if (s.windowMode != 0) UseDisplay(s);  // a window that stays hidden needs no display
  if (s.windowMode == 2) {                                                             // 9
    uint16_t disabled = QueryHost(s, HC_OWNER_WINDOW);
    CreateProgressWindow(s, 2, QueryHost(s, HC_OWNER_WINDOW));
    if (disabled) EnableHostWindow(s, disabled, false);
  } else {
    CreateProgressWindow(s, 1, QueryHost(s, HC_OWNER_WINDOW));
  }
  if (s.windowMode != 0) ShowProgressWindow(s);                                        // 10
  s.sessionDirection = QueryHost(s, HC_DIRECTION);                                     // 11
  DropStaleInputBeforeSending(s);

  // 12. A protocol or direction outside the table runs no engine: a session that did nothing is
  // not a success. For B+ the remote side decides the direction, and the result is not used.
  uint16_t result = 1;
  if (s.sessionProtocol < kProtocolCount && (s.sessionDirection == kDirectionSend || s.sessionDirection == kDirectionReceive)) {
    EngineEntry entry = s.sessionDirection == kDirectionSend ? engines.send[s.sessionProtocol]
                                                             : engines.receive[s.sessionProtocol];
    result = entry ? entry(s) : 1;
    if (TraitsOf(s.sessionProtocol).remoteChoosesDirection) result = 0;
  }
  // A stop that only the line going away caused is nobody's cancel: an engine that had finished
  // its transfer succeeded (a peer that exits right after its last answer takes its pty with it).
  // It stands when a file failed on the gone line (a batch sender goes on past a failed file and
  // returns 0), and for B+, whose entry result says nothing of the transfer.
  bool lineStopOnly = s.port.lineGone && !s.port.stopBeforeGone;
  bool lineStopExcused = lineStopOnly && result == 0 && !s.port.fileLostWithLine &&
                         !TraitsOf(s.sessionProtocol).remoteChoosesDirection;
  if (lineStopExcused) s.cancelRequested = 0;
  else RepeatLineGoneStatus(s);  // the session's failure is the line's, whatever the engine said last

  if (s.windowMode == 2) {                                                             // 13
    uint16_t owner = QueryHost(s, HC_OWNER_WINDOW);
    if (owner) EnableHostWindow(s, owner, true);
  }
  // 14. A host lost in a send that no wait pumped after is the quit message all the same: an
  // engine that ended on the send's 0 answers would leave the remote side waiting.
  bool cancelled = s.cancelRequested != 0 || (s.host && s.host->Broken());
  if (cancelled) SendAbortSequence(s);                                                 // 15
  // 16. After a transfer that ended on its own, the engine's last answer (the ACK of the final
  // EOT, a ZModem "OO") may still be queued: let it go out first, or the remote side would fail a
  // file that arrived. After a cancel the queue is discarded at once.
  if (!cancelled) CommWaitDrained(s);
  CommPurgeOutput(s);
  CommRestorePort(s);                                                                  // 17
  s.cancelRequested = 0;                                                               // 18
  PumpMessages(s);                                                                     // 19
  DestroyProgressWindow(s);                                                            // 20
  // 21. Reactivating the window that was active at start is the window system's business here:
  // the server's window never takes the focus from the host's.
  // 22. Failure and cancel post the same code; a host that asked is told which it was. A stop
  // that only the line going away caused is a failure, not anybody's cancel.
  if (cancelled && s.options.cancelMark && !lineStopOnly) SendStatusText(s, kMarkCancelled);
  PostCompletion(s, (result != 0 || cancelled) ? HC_SESSION_FAILED : HC_SESSION_OK);
}

}  // namespace tarsel
