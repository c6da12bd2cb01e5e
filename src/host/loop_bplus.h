// `tarsel loop -p bplus`: the built-in B Plus host on the other end of the virtual cable.
#pragma once
#include <string>
#include <vector>

#include "host/progress_display.h"
#include "host/run_commands.h"

namespace tarsel::host {

// B+ transfers are started by the remote host, so the other end of the cable is the built-in B Plus
// host, run on a thread of its own. For each file the host sends it to our server (a download,
// window 2, CRC), which stores it in `dest` under the receive policy; then the copy is compared.
// Returns the exit status.
int LoopBPlus(const LoopOptions& o, const std::vector<std::string>& files, const std::string& dest,
              ProgressDisplay& display);

}  // namespace tarsel::host
