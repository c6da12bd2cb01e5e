// The virtual null-modem cable of `tarsel loop`: two pty pairs whose masters the loop relays to each
// other; the two ends of the line are the slaves, raw from the start.
#pragma once
#include "host/owned_fd.h"

namespace tarsel::host {

struct Cable {
  OwnedFd masterA, slaveA, masterB, slaveB;
  // Opens both pairs (masters non-blocking, all close-on-exec); false, said on stderr, when it cannot.
  [[nodiscard]] bool Open();
};

}  // namespace tarsel::host
