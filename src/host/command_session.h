// A tarsel command's server sessions: a server started on a line with its host session, served to
// the end with the relays that feed it, reaped, and summarised on the display.
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/byte_relay.h"
#include "host/host_session.h"
#include "host/progress_display.h"
#include "host/run_commands.h"

namespace tarsel::host {

inline constexpr int kReapTimeoutMs = 5000;
// How long `tarsel loop` serves the one end after the other is over (its last answer may be on the way).
inline constexpr int kLoopPeerGraceMs = 10000;

// "tarsel: TEXT" on stderr (before there is a display; ProgressDisplay::Error after).
void CommandError(const std::string& text);

// One server with its session, the display wired to its events.
struct Running {
  std::unique_ptr<HostSession> session;
  pid_t pid = -1;
  std::string label;
  uint64_t startNs = 0;
  std::vector<std::string> receivedPaths;  // receive side: the paths handed to the server, in order
  bool startTimedOut = false;              // the remote side did not start within --start-timeout
  bool tempDest = false;                   // received files go to a directory removed afterwards (loop)
  int serverStatus = 0;                    // the server's end as waitpid reported it
  // Called when the server is gone without its completion code (killed, crashed) while tarsel
  // still holds the line: tells the remote side and restores the line as the server would have.
  std::function<void()> tidyLine;
  bool lineTidied = false;
};

// Launches a server on `lineFd` and opens its session; false (said on stderr) when it cannot start.
[[nodiscard]] bool Start(Running& r, const std::string& label, int lineFd, const HostSessionConfig& config,
           const CommonOptions& o, const std::string& workDir, ProgressDisplay& display);

// Serves the given sessions (and relays) to the end, reaps the servers, prints the summaries; the
// exit status. A file that failed fails the command even when the batch went on past it.
int Serve(std::vector<Running*> rs, std::vector<ByteRelay*> relays, ProgressDisplay& display, int peerGraceMs,
          const CommonOptions& o, int startTimeoutS = 0);

DisplayOptions MakeDisplay(const CommonOptions& o);
// Says once that the server's window was asked for but there is no display to show it on.
void SayDisplayNote(const CommonOptions& o, ProgressDisplay& display);

// The session settings every command shares: protocol, direction, window mode.
HostSessionConfig BaseConfig(const CommonOptions& o, uint16_t direction);

}  // namespace tarsel::host
