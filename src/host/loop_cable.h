// The virtual null-modem cable of `tarsel loop`: two pty pairs whose masters the loop relays to each
// other; the two ends of the line are the slaves, raw from the start.
#pragma once
#include <cstdint>

#include "host/owned_fd.h"

namespace tarsel::host {

struct Cable {
  OwnedFd masterA, slaveA, masterB, slaveB;
  // Opens both pairs (masters non-blocking, all close-on-exec), the ends set to `baud` when the
  // ports name that rate (else 115200): the rate the relay paces the line at, as a real cable's
  // ports would be set; false, said on stderr, when it cannot.
  [[nodiscard]] bool Open(uint32_t baud = 115200);
};

}  // namespace tarsel::host
