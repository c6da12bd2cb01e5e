// The line of `--stdio`: stdin and stdout of tarsel, as a terminal program or a shell hands them over.
#pragma once
#include "host/owned_fd.h"

namespace tarsel::host {

// True when both descriptors are open on one file (one device, pipe or socket).
bool SameFile(int a, int b);

// The line of --stdio when stdin and stdout are one device: the fd that both reads and writes it.
// A terminal program passes one read-write fd on both; a shell's `<DEV >DEV` opens the device twice,
// read-only and write-only, and the server needs a read-write fd for it (and its settings), so the
// device is opened once more through stdin (kept in `reopened`). -1 when none can be had (the caller
// bridges instead).
int StdioLineFd(OwnedFd& reopened);

}  // namespace tarsel::host
