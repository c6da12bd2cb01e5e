// The Kermit engine's state record and the packet layer that its sender and receiver share: basic
// Kermit, one packet in flight, the type-1 check, control prefixing with "#", nothing else.
//
// Principles of operation: every byte goes through CommGetByte / CommPutByte (user-space queues,
// blocking waits that pump messages). File data goes through a buffered stream, one byte at a time.
// The engine keeps no byte count of its own: it hands the window's stored count plus the new amount
// to ReportProgress, so the count runs over the whole batch.
//
// Packet on the wire: [padCount x padChar] SOH LEN SEQ TYPE DATA... CHECK eolChar, where
// LEN = tochar(n + 3), SEQ = tochar(seq), CHECK = tochar(fold(sum of LEN, SEQ, TYPE, DATA mod 256)).
//
// Decisions taken where the protocol leaves a choice:
// - A LEN byte that gives a negative data count (below 0x23, or with its high bit set) makes the
//   packet bad at once (result 0); nothing is stored. The largest count a 7-bit LEN gives is 92, so
//   the 94-byte buffers always hold the field and its NUL.
// - A Send-Init (or its answer) with fewer than six parameters takes the protocol defaults for the
//   fields it lacks: MAXL 80, no padding, EOL CR, QCTL "#" (TIME is never used). Fields after the
//   sixth (the check type, 8th-bit and repeat prefixes, capabilities, long-packet fields that
//   C-Kermit and gkermit send) are ignored, so those peers fall back to basic Kermit with type-1
//   checks.
// - The peer's MAXL is held within 0..95 (a high-bit MAXL byte would give a negative number), so a
//   data field never exceeds 88 characters and the progress count never goes backwards.
// - A wait for a packet has an overall limit (kKermitPacketWaitMs, the 10 s this side announces in
//   its TIME field) in every state but the receiver's wait for the first Send-Init. Without it a
//   single packet lost on a noisy line (its SOH damaged) leaves both sides hunting for ever; with
//   it the sender sends its packet again and the receiver answers with a NAK, each counted by the
//   try rule.
// - A cancel found while a packet is being read ends the read with 0 (bytes that never came are
//   not stored as 0xFF then, so a cancelled read can never pass its check by chance).
// - On a line the host set to 7 data bits, a file byte above 0x7F cannot travel (bytes go
//   unprefixed and the line clears bit 7; the type-1 check does not catch an even number of such
//   bytes in one packet). The sender stops the transfer instead of sending a damaged file.
// - Read errors of the file being sent and write or close errors of the file being received fail
//   the transfer with a status text; they are not taken as end of file or ignored.
//
// The type-1 check has six bits. It catches every single-bit error in a packet, but a byte damaged
// at random inside LEN..DATA goes unnoticed about once in 85 (3 of the 255 other sums fold to the
// same check). That is the strength basic Kermit offers; a stronger check would need the CHKT
// field, which this engine does not send.
#pragma once
#include <cstdint>
#include <cstdio>

#include "shell/session.h"

namespace tarsel {

inline constexpr int kKermitBufferSize = 94;   // dataPacket, replyPacket
inline constexpr int kKermitMaxData = 92;      // 0x7F - 35: the most a 7-bit LEN can announce
inline constexpr int16_t tryLimit = 10;
inline constexpr uint16_t kKermitByteWaitMs = 1000;
inline constexpr uint32_t kKermitPacketWaitMs = 10000;  // as announced in our TIME field ("*")
inline constexpr uint32_t kKermitWaitForever = 0;
inline constexpr size_t kKermitNameBufferSize = 192;     // sender's name and path buffers
inline constexpr size_t kKermitHeaderCopySize = 50;      // sender's copy of the header name
inline constexpr size_t kKermitPathBufferSize = 50;      // receiver's path buffer
inline constexpr size_t kKermitStatusTextSize = 256;

inline constexpr uint8_t kKermitMark = 0x01;
inline constexpr int kKermitParamCount = 6;

// Results of KermitFillData besides a count.
inline constexpr int16_t kKermitEndOfFile = -1;
inline constexpr int16_t kKermitNeeds8Bit = -2;   // a byte above 0x7F on a 7-bit line
inline constexpr int16_t kKermitReadError = -3;

// The one state record of a Kermit run, made by the entry and passed to every operation.
struct KermitState {
  char kermitState = 0;
  int16_t packetSeq = 0;
  int16_t tries = 0;
  int16_t prevTries = 0;
  int16_t peerMaxLen = 80;
  int16_t padCount = 0;
  char padChar = 0;
  char eolChar = 13;
  char ctlPrefix = '#';
  int16_t dataLength = 0;
  FILE* kermitFile = nullptr;
  bool lineIs7Bit = false;  // the host set the line to fewer than 8 data bits
  char dataPacket[kKermitBufferSize] = {};
  char replyPacket[kKermitBufferSize] = {};
  char statusText[kKermitStatusTextSize] = {};

  // Sender.
  char sendNameBuffer[kKermitNameBufferSize] = {};
  char sendPathBuffer[kKermitNameBufferSize] = {};
  const char* sendName = sendNameBuffer;
  // Receiver: the path the current file was created under (for error texts).
  char receivePath[kKermitPathBufferSize] = {};
};

inline constexpr int tochar(int x) { return x + 32; }
inline constexpr int unchar(char c) { return static_cast<signed char>(c) - 32; }
inline constexpr char ctl(char c) { return static_cast<char>(c ^ 0x40); }
inline constexpr int16_t KermitNextSeq(int16_t n) { return static_cast<int16_t>((n + 1) % 64); }
inline constexpr int16_t KermitPrevSeq(int16_t n) { return n == 0 ? 63 : static_cast<int16_t>(n - 1); }

// The folded type-1 check of an 8-bit sum, 0..63.
inline constexpr int KermitFoldCheck(uint8_t sum) { return (sum + ((sum >> 6) & 3)) & 0x3F; }

// Start values of the link: EOL CR, prefix "#", no padding, no file; the data bits of the line.
void KermitResetLink(Session& s, KermitState& k);

// Sends padding and one packet; len is held within 0..94.
void KermitSendPacket(Session& s, KermitState& k, char type, int16_t seq, int16_t len, const char* data);

// Reads one packet into `buffer` (kKermitBufferSize bytes): the data field and a NUL. Returns the
// TYPE of a packet that passed its check, or 0 for a bad packet, a cancelled read, or no complete
// packet within `waitMs` (kKermitWaitForever: no limit). On success len and seq are set.
int KermitReadPacket(Session& s, KermitState& k, int16_t& len, int16_t& seq, char* buffer, uint32_t waitMs);

// Encodes the next file bytes into `buffer`: the count, or kKermitEndOfFile when the file ended
// before any character, kKermitNeeds8Bit or kKermitReadError.
int16_t KermitFillData(Session& s, KermitState& k, char* buffer);

// Decodes len characters of `buffer` (followed by a NUL) into kermitFile, always with "#".
// Returns 0, or -1 when the file could not be written.
int KermitEmptyData(Session& s, KermitState& k, const char* buffer, int16_t len);

void KermitPutParams(char* buffer);
// Adopts the peer's parameters from the first `count` characters of buffer (see the defaults above).
void KermitTakeParams(KermitState& k, const char* buffer, int16_t count);

void KermitShowStatus(Session& s, KermitState& k, const char* format, const char* text);
void KermitReportError(Session& s, KermitState& k, const char* format, const char* name);
void KermitShowAbort(Session& s, KermitState& k, const char* text);

// The try rule: false when the state has used its attempts (more than tryLimit); otherwise counts one.
inline bool KermitTry(int16_t& counter) {
  if (counter > tryLimit) return false;
  ++counter;
  return true;
}

}  // namespace tarsel
