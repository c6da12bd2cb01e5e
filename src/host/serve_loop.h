// The host's poll loop: serves one or more sessions and any byte relays until every session is
// over, turning SIGINT/SIGTERM into a WM_QUIT post to each server.
#pragma once
#include <sys/types.h>

#include <vector>

#include "host/byte_relay.h"
#include "host/host_session.h"

namespace tarsel::host {

struct ServedServer {
  HostSession* session = nullptr;
  pid_t pid = -1;
  bool startTimedOut = false;  // out: the start bound ran out and a quit was posted
};

struct ServeLimits {
  // After a cancel, how long a server may take to post its completion code before it is sent SIGTERM.
  int cancelGraceMs = 30000;
  // Once one session is over, how long the others may run on before they are cancelled (a loop's
  // receiver would otherwise wait out its own timeouts for a sender that is gone). -1: never.
  int peerGraceMs = -1;
  // How long the remote side may take to start the transfer (MarksRemoteStart) before the session
  // is ended with a quit post: the server then tells the remote side and restores the line.
  // 0: wait for ever.
  int startTimeoutMs = 0;
};

struct ServeResult {
  bool interrupted = false;  // a quit signal arrived
};

// `quitFd`: the read end of the quit-signal pipe (InstallQuitSignals), or -1.
ServeResult ServeUntilDone(std::vector<ServedServer>& servers, std::vector<ByteRelay*>& relays, int quitFd,
                           const ServeLimits& limits);

}  // namespace tarsel::host
