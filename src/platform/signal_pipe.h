// SIGINT, SIGTERM and SIGHUP as the quit message: a handler writes to a pipe that waits watch.
#pragma once

namespace tarsel {

// Installs the handlers once; returns the read end of the pipe (to watch in waits), or -1.
int InstallQuitSignals();
// True (once per signal burst) if a quit signal arrived since the last call; drains the pipe.
bool TakeQuitSignal();

}  // namespace tarsel
