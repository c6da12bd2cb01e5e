// The XModem/YModem receiver: one XModem file, or a YModem / YModem-G batch, from the remote sender.
//
// Every operation takes the session and the run's XyState. Results: entries 0 success, -1 failure;
// XyReceiveBlock the number of a good block (0..255), kXyEot, or -1.
//
// Decisions of this implementation:
// - A header name is reduced to its last component (after '\', '/' or ':'); one still longer than
//   the 127 characters the 128-byte path buffer holds is cut to its first 127 bytes (never inside
//   a UTF-8 sequence), in the name shown to the host as well as in the path.
// - An announced length that is negative or beyond a 32-bit signed count is taken as no length.
// - A block that arrives when the announced length has been reached carries nothing of the file;
//   writing zero bytes of it fails the file.
// - A retry after a block that went wrong part way (garbled number, stray first byte, a gap in
//   the block) first drops input until the line is quiet for 200 ms, not only what has arrived:
//   otherwise the rest of the block, still arriving, would use up the ten attempts byte by byte.
// - An EOT ends the file when 200 ms of silence or a second EOT follow it; any other byte after
//   it makes it the number of block 4 (or 260, ...) whose start was lost.
// - Input waiting when a receive starts is dropped once, before the first start character.
// - After the final ACK of a successful call the receiver lingers (XyLinger) before returning.
#pragma once
#include <cstdint>

#include "shell/session.h"
#include "xymodem/xy_blocks.h"

namespace tarsel {

inline constexpr int kXyEot = -10;

uint16_t XModemReceive(Session& s);
uint16_t XModemCrcReceive(Session& s);  // protocols 1 and 2
uint16_t YModemReceive(Session& s);
uint16_t YModemGReceive(Session& s);

int XyReceiveSingle(Session& s, XyState& x);
int XyReceiveBatch(Session& s, XyState& x);
int XyReceiveHeader(Session& s, XyState& x, uint8_t* buffer);
int XyOpenIncomingFile(Session& s, XyState& x, uint8_t* buffer);
int XyReceiveFileBody(Session& s, XyState& x);
int XyReceiveBlock(Session& s, XyState& x, uint8_t* buffer, int firstTimeoutSeconds);
// After the last answer of a call: reads until the line has been quiet for a second (five at
// most), acknowledging a repeated EOT when answerEot. The session discards its output queue when
// it ends, and on a pty that can drop a final ACK the peer has not read yet; lingering lets it go
// out, and answers the EOT of a sender that missed it.
void XyLinger(Session& s, bool answerEot);
// Ten CAN, ten BS, one NUL, then waits until they are on the line.
void XyCancel(Session& s);

}  // namespace tarsel
