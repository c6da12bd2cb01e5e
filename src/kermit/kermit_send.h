// The Kermit sender: one batch of the files the host names. States S (Send-Init), F (file header),
// D (data), Z (end of file), B (break), ending in C (complete) or A (abandoned).
//
// Decisions:
// - The file is opened from sendPathBuffer, the path the host gave (as every other sender does);
//   the header and the status texts carry the reduced name from sendNameBuffer.
// - KermitStripDirectory takes '/' as a separator besides '\' (the text after the last of them,
//   else after the last ':'), so a local path never reaches the peer.
// - The Send-Init asks for the type-3 check; the packets after it use type 3 when the answer's CHKT
//   is "3" too, otherwise type 1 (see kermit_link.h).
// - A reduced name of 50 bytes or more is cut to its first 49 bytes for the header (never inside a
//   UTF-8 sequence).
#pragma once
#include <cstdint>

#include "kermit/kermit_link.h"

namespace tarsel {

// The entry: 0 when the batch completed, 1 otherwise.
uint16_t KermitSend(Session& s);
// The state loop: 1 on "C", 0 on "A" or a letter without a handler.
int KermitSendStates(Session& s, KermitState& k);

char KermitSendInit(Session& s, KermitState& k);
char KermitSendFileHeader(Session& s, KermitState& k);
char KermitSendData(Session& s, KermitState& k);
char KermitSendEof(Session& s, KermitState& k);
char KermitSendBreak(Session& s, KermitState& k);
// With the extensions: the attribute packet of the file (state "T", after its header), and the
// data state with a window (see kermit_window.h).
char KermitSendAttributes(Session& s, KermitState& k);
char KermitSendWindowed(Session& s, KermitState& k);

// Asks the host for the next file; nonzero when it named one.
int KermitFetchNextFile(Session& s, KermitState& k);
// Reduces a name in place to what follows its last '\' or '/', else its last ':'.
void KermitStripDirectory(char* name);

}  // namespace tarsel
