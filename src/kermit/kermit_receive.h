// The Kermit receiver: one batch from the remote sender. States R (wait for the Send-Init),
// F (file header or break), D (data), ending in C (complete) or A (abandoned).
//
// Decisions:
// - The path buffer handed to AnnounceIncomingFile is 50 bytes (49 characters and the NUL), as the
//   host link documents; a longer received name is cut to it (after its reduction to the last
//   component, so the cut name stays in the host's directory), and a host writes within it.
// - The answer to the Send-Init asks for the type-3 check exactly when the Send-Init did, and has
//   as many fields as the Send-Init (six to eight); it and its repeats go out with type 1, the
//   packets after it with the agreed check (see kermit_link.h).
// - The wait for the first Send-Init has no time limit (the receiver may be started long before
//   the sender); in F and D a packet that does not come within 10 s is answered with a NAK for the
//   expected packet, counted by the try rule.
// - A write or close failure of the received file fails the transfer ("Cannot write %s"); the
//   file is closed before the end-of-file packet is acknowledged, so a failed close is never
//   acknowledged as a complete file.
#pragma once
#include <cstdint>

#include "kermit/kermit_link.h"

namespace tarsel {

// The entry: 0 when the batch completed, 1 otherwise.
uint16_t KermitReceive(Session& s);
// The state loop: 1 on "C", 0 on "A".
int KermitReceiveStates(Session& s, KermitState& k);

char KermitReceiveInit(Session& s, KermitState& k);
char KermitReceiveFileHeader(Session& s, KermitState& k);
// A write that fails ("Cannot write %s", HC_FILE_FAILED) ends the file, not the batch: its
// remaining data is acknowledged with "X" (stop sending this file) and dropped up to its Z.
char KermitReceiveData(Session& s, KermitState& k);
// The data state with a window (see kermit_window.h).
char KermitReceiveWindowed(Session& s, KermitState& k);

}  // namespace tarsel
