// The Kermit engine's state record and the packet layer that its sender and receiver share: basic
// Kermit, one packet in flight, control prefixing with "#", and a block check of type 1 or 3.
//
// Principles of operation: every byte goes through CommGetByte / CommPutByte (user-space queues,
// blocking waits that pump messages). File data goes through a buffered stream, one byte at a time.
// The engine keeps no byte count of its own: it hands the window's stored count plus the new amount
// to ReportProgress, so the count runs over the whole batch.
//
// Packet on the wire: [padCount x padChar] SOH LEN SEQ TYPE DATA... CHECK eolChar, where
// LEN = tochar(n + 2 + the check length), SEQ = tochar(seq), and CHECK covers LEN, SEQ, TYPE, DATA:
// - type 1, one character: tochar(fold(sum of those bytes mod 256)), fold as in KermitFoldCheck;
// - type 3, three characters: the 16-bit CRC of those bytes (KermitCrcStep: polynomial
//   x^16 + x^12 + x^5 + 1, bits taken low bit first, start value 0, no final inversion), sent as
//   tochar(bits 12..15), tochar(bits 6..11), tochar(bits 0..5).
//
// The block check is negotiated in the Send-Init exchange. The type-1 check has six bits: it
// catches every single-bit error, but a byte damaged at random inside LEN..DATA goes unnoticed
// about once in 85 (3 of the 255 other sums fold to the same check), and on a noisy line that let
// a damaged file end as a completed transfer (10 of 200 simulated runs with one byte in 3,300
// damaged). The 16-bit CRC catches every packet with one damaged byte and misses about 1 in 65,536
// of the others; it costs two characters in each packet (64 KiB at 9,600 baud: efficiency 0.67
// instead of 0.69). So:
// - Our Send-Init (and our answer to one) has eight fields: the basic six, QBIN "N" (we never
//   prefix 8th bits: bytes above 0x7F travel as they are, as before, and the peer must not prefix
//   them either), and CHKT, where the sender always asks for "3".
// - Type 3 is used exactly when both sides asked for "3": our sender's request and the CHKT of the
//   receiver's answer, or the CHKT of the sender's Send-Init and our receiver's answer, which is
//   "3" when the sender asked for "3" and "1" otherwise. Any other CHKT, or none at all, keeps
//   type 1 for the whole transfer, exactly as a basic peer expects.
// - The receiver answers with as many of its eight fields as the Send-Init had (at least six), so
//   a peer that sends the basic six fields gets the six-field answer it always got.
// - The Send-Init and its acknowledgement always use type 1 (a Send-Init repeated after its answer
//   was lost, too). The reader takes a packet of type "S" with the type-1 check in every state and
//   every other packet with the negotiated one; the receiver's answer to an "S" goes out with
//   type 1. Both sides switch after the exchange: the sender once it has the answer, the receiver
//   once it has sent it.
// - The data capacity of a packet shrinks with the check: a data field ends once it holds
//   MAXL - 7 - (the check length) characters or more, so with the peer's MAXL of 94 it carries at
//   most 87 characters with type 1 and 85 with type 3, and a data packet stays within any MAXL
//   of 7 or more.
//
// Decisions taken where the protocol leaves a choice:
// - A LEN byte that gives a negative data count (below 0x23, or with its high bit set, or below
//   0x25 for a type-3 packet) makes the packet bad (result 0); nothing is stored. The largest count
//   a 7-bit LEN gives is 92, so the 94-byte buffers always hold the field and its NUL.
// - A Send-Init (or its answer) with fewer than six parameters takes the protocol defaults for the
//   fields it lacks: MAXL 80, no padding, EOL CR, QCTL "#" (TIME is never used); without a CHKT
//   field the check stays type 1. The QBIN field and fields after the eighth (repeat prefix,
//   capabilities, long-packet fields) are ignored, so extended peers fall back to basic Kermit.
// - Each side's QCTL names the prefix that side sends with: our receiver decodes with the
//   sender's, our sender encodes with its own "#", whatever the receiver announced. A QCTL outside
//   33..62 and 96..126 counts as "#".
// - The check characters are read as check characters, whatever their value: a 0x01 among them
//   does not restart the packet (in a good packet they are never 0x01).
// - The peer's MAXL is held within 0..95 (a high-bit MAXL byte would give a negative number), so a
//   data field never exceeds 88 characters and the progress count never goes backwards.
// - A wait for a packet has an overall limit (kKermitPacketWaitMs, the 10 s this side announces in
//   its TIME field) in every state but the receiver's wait for the first Send-Init. It counts from
//   the moment our own packet has left the port, so a slow line (75 baud) does not spend it on
//   our transmission. Without it a
//   single packet lost on a noisy line (its SOH damaged) leaves both sides hunting for ever; with
//   it the sender sends its packet again and the receiver answers with a NAK, each counted by the
//   try rule.
// - A cancel found while a packet is being read ends the read with 0 (bytes that never came are
//   not stored as 0xFF then, so a cancelled read can never pass its check by chance).
// - On a line the host set to 7 data bits, a file byte above 0x7F cannot travel (bytes go
//   unprefixed and the line clears bit 7). The sender stops the transfer instead of sending a
//   damaged file.
// - Read errors of the file being sent and write or close errors of the file being received fail
//   the transfer with a status text; they are not taken as end of file or ignored.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "shell/session.h"

namespace tarsel {

inline constexpr int kKermitBufferSize = 94;   // dataPacket, replyPacket
inline constexpr int kKermitMaxData = 92;      // 0x7F - 35: the most a 7-bit LEN can announce
inline constexpr int16_t tryLimit = 10;
inline constexpr uint16_t kKermitByteWaitMs = 1000;
inline constexpr uint32_t kKermitPacketWaitMs = 10000;  // as announced in our TIME field ("*")
inline constexpr uint32_t kKermitWaitForever = 0;
inline constexpr uint32_t kKermitCancelWaitMs = 2000;  // a cancel waits this long for the peer's turn
inline constexpr size_t kKermitNameBufferSize = 192;     // sender's name and path buffers
inline constexpr size_t kKermitHeaderCopySize = 50;      // sender's copy of the header name
inline constexpr size_t kKermitPathBufferSize = 50;      // receiver's path buffer
inline constexpr size_t kKermitStatusTextSize = 256;

inline constexpr uint8_t kKermitMark = 0x01;
inline constexpr int kKermitParamCount = 8;       // MAXL TIME NPAD PADC EOL QCTL QBIN CHKT
inline constexpr int kKermitBasicParamCount = 6;  // up to QCTL
inline constexpr int16_t kKermitLinkCheck = 0;    // KermitSendPacket: the check the link uses
inline constexpr char kKermitOurChkt = '3';       // the block check this side asks for

// The extensions (switched on by the host, "--kermit-extensions"): the Send-Init then has 13
// fields, the basic eight and REPT " " (no repeat counts), CAPAS, WINDO, MAXLX1, MAXLX2.
inline constexpr int kKermitExtParamCount = 13;
// After MAXLX2 an answer may go on with the checkpoint fields (none), WHATAMI (nothing claimed) and
// the system id: ours says Unix, so a peer that converts names for other systems (upper case,
// spaces to "_") sends them as they are, as to a Unix peer of its own.
inline constexpr char kKermitSysIdTail[] = "0___ \"U1";
inline constexpr int kKermitSysIdTailLength = sizeof kKermitSysIdTail - 1;
inline constexpr int kKermitCapasField = 9;         // index of the first CAPAS character
inline constexpr int kKermitCapaMore = 1;           // CAPAS bits (after unchar): another CAPAS follows
inline constexpr int kKermitCapaLong = 2;           //   long packets
inline constexpr int kKermitCapaWindows = 4;        //   sliding windows
inline constexpr int kKermitCapaAttributes = 8;     //   attribute packets
// kKermitMaxWindow and kKermitMaxLong bound the host's options too: shell/server_options.h.
inline constexpr int kKermitDefaultLong = 500;       // the peer offers long packets but no MAXLX
// A long packet: SOH, LEN " ", SEQ, TYPE, LENX1, LENX2, HCHECK, then DATA and CHECK counted by
// LENX = 95 * unchar(LENX1) + unchar(LENX2), and the end byte. HCHECK is the type-1 fold of LEN ..
// LENX2; the block check covers LEN .. DATA.
inline constexpr int kKermitLongBufferSize = kKermitMaxLong + 1;  // a long data field and its NUL

// Results of KermitFillData besides a count.
inline constexpr int16_t kKermitEndOfFile = -1;
inline constexpr int16_t kKermitNeeds8Bit = -2;   // a byte above 0x7F on a 7-bit line
inline constexpr int16_t kKermitReadError = -3;

// KermitOptions (what the host switched on after the handle) is in shell/server_options.h.

// One packet of a sliding window: sent and not yet acknowledged (sender), or arrived ahead of
// the one the receiver waits for.
struct KermitSlot {
  int16_t len = 0;
  int16_t tries = 0;   // sender: times it went
  int limit = 0;       // sender: the packet length it was built for
  uint32_t bytes = 0;  // sender: the file bytes it carries
  uint32_t sentAt = 0; // sender: tick by which its last copy can have been answered; receiver:
                       // tick of the last NAK for it
  bool done = false;   // sender: acknowledged; receiver: arrived
  bool naked = false;  // receiver: a NAK for it went out
  std::vector<char> data;  // kKermitLongBufferSize, made when the window is
};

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
  int16_t checkType = 1;     // the block check of every packet but the Send-Init and its answer
  char peerCheckType = '1';  // the CHKT of the peer's Send-Init or answer ('1' when it had none)
  int16_t initAnswerLength = kKermitBasicParamCount;  // receiver: fields in its Send-Init answer
  int16_t dataLength = 0;
  bool discardFile = false;  // sender: the receiver asked to stop this file ("X"); Z says "D"
  bool stopBatch = false;    // sender: the receiver asked to stop the batch ("Z"): B after this Z
  bool peerAborted = false;  // the remote sent an error packet: it is not answered with one
  char failReason[96] = {};  // why this side gives up: shown, and sent to the remote in an E packet
  uint32_t lastHeard = 0;    // tick of the last good packet from the remote
  FILE* kermitFile = nullptr;
  bool lineIs7Bit = false;  // the host set the line to fewer than 8 data bits
  bool lineHasParity = false;
  // The peer's 8th bits are parity (the host set parity, or the peer's Send-Init came with it):
  // every byte read is taken without its 8th bit, and 8-bit data needs the 8th-bit prefix.
  bool stripParity = false;
  bool sawHighBit = false;  // the last packet read had a byte with its 8th bit set
  char peerQbin = 'N';      // the QBIN of the peer's Send-Init or answer
  char qbin = 0;            // the 8th-bit prefix both sides agreed on (0: none)
  char answerQbin = 'N';    // receiver: the QBIN of its answer to the Send-Init; sender: of its Send-Init
  KermitOptions options;

  // The extensions as the Send-Init exchange agreed on them (all off in basic Kermit).
  int peerCapas = 0;         // the peer's first CAPAS byte (unchar), 0 when it sent none
  int peerWindow = 1;        // the peer's WINDO
  bool peerIsUnix = false;   // the peer's Send-Init names its system as Unix ("U1"): its names keep their case
  int peerMaxLong = 0;       // the peer's MAXLX1/MAXLX2 (kKermitDefaultLong when absent)
  bool longPackets = false;  // both offer long packets
  bool attributes = false;   // both offer attribute packets
  int16_t windowSize = 1;    // both offer windows: the smaller WINDO, 2..31; else 1
  int sendLimit = 0;         // the longest LEN (or LENX) this side sends: data and check
  // The file bytes the data fields of the current file have taken (sender) or given (receiver).
  uint32_t fileBytes = 0;
  // Sender: the file bytes the receiver acknowledged (the progress count with the extensions), the
  // bytes of the last field filled, and where in the file that field began.
  uint32_t ackedBytes = 0;
  uint32_t fieldBytes = 0;
  long fieldOffset = 0;
  // Sender, with the extensions: the packet length and window in use now. Damage shrinks them,
  // a run of clean packets grows them back towards the agreed ones (see KermitShrink).
  int curLimit = 0;
  int16_t curWindow = 1;
  int cleanRun = 0;
  int growAfter = 0;
  int sinceGrowth = -1;  // clean packets since the last growth (-1: none since)
  // Sender: every control character prefixed from now on, because a packet was refused twice in a
  // row (U-Boot's loadb refuses every packet with a raw control character, at any length).
  bool prefixFallback = false;
  bool dataAcked = false;  // sender: a data packet of this session has been acknowledged
  uint32_t replyMs = 0;    // sender: how long the last answered data packet took to be answered
  int silentBreaks = 0;    // sender: waits for the answer to the break that passed in silence
  // Sender, one packet in flight: the reply to the last packet (its type, 0 for none or a damaged
  // one, and its number), and whether the receiver may hold the current field already (an attempt
  // of it went unanswered or drew a damaged answer). Only a field the receiver surely lacks (it
  // NAKed every copy) is filled again at a new length: a copy it took would be written and the
  // new one taken for a repeat.
  int lastReply = 0;
  int16_t lastReplySeq = 0;
  bool fieldMaybeDelivered = false;
  uint64_t fileSize = 0;  // sender: the length and modification time of the file being sent
  time_t fileTime = 0;
  // Sender: the file's permission bits (-1: unknown). Receiver: the mode the sender's attributes
  // announced for the current file (-1: none), for the shell to apply to the complete file.
  int fileMode = -1;
  bool readTimedOut = false;  // the last read ended because its packet wait was over
  // The window (windowSize slots, used as a ring from windowStart) and the Send-Init fields our
  // receiver answered with.
  std::vector<KermitSlot> window;
  int windowStart = 0;

  char dataPacket[kKermitLongBufferSize] = {};
  char replyPacket[kKermitLongBufferSize] = {};
  char statusText[kKermitStatusTextSize] = {};

  // Sender.
  char sendNameBuffer[kKermitNameBufferSize] = {};
  char sendPathBuffer[kKermitNameBufferSize] = {};
  const char* sendName = sendNameBuffer;
  // Receiver: the file came as text (its attributes said so): CR LF is stored as LF; a CR at the
  // end of a field waits for the next one.
  bool textFile = false;
  bool pendingCr = false;
  // Receiver: the path the current file was created under (for error texts), and whether the
  // host has already been told that it failed.
  char receivePath[kKermitPathBufferSize] = {};
  bool fileFailed = false;
};

// A control prefix a peer may announce: 33..62 or 96..126 (not a letter or a digit).
inline constexpr bool KermitValidPrefix(char c) { return (c >= 33 && c <= 62) || (c >= 96 && c <= 126); }

inline constexpr int tochar(int x) { return x + 32; }
inline constexpr int unchar(char c) { return static_cast<signed char>(c) - 32; }
inline constexpr char ctl(char c) { return static_cast<char>(c ^ 0x40); }
inline constexpr int16_t KermitNextSeq(int16_t n) { return static_cast<int16_t>((n + 1) % 64); }
inline constexpr int16_t KermitPrevSeq(int16_t n) { return n == 0 ? 63 : static_cast<int16_t>(n - 1); }

// The folded type-1 check of an 8-bit sum, 0..63.
inline constexpr int KermitFoldCheck(uint8_t sum) { return (sum + ((sum >> 6) & 3)) & 0x3F; }

// One byte of the type-3 CRC (start value 0): the byte enters at the low end, and each bit shifted
// out at the bottom feeds the reflected polynomial 0x8408 back in.
inline constexpr uint16_t KermitCrcStep(uint16_t crc, uint8_t byte) {
  crc = static_cast<uint16_t>(crc ^ byte);
  for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
  return crc;
}

// Check characters of a block check type: 2 and 3 for types 2 and 3, else 1.
inline constexpr int KermitCheckLength(int16_t checkType) { return checkType == 3 ? 3 : checkType == 2 ? 2 : 1; }

// The block check both sides use after the Send-Init exchange: 3 when the sender's CHKT and the
// receiver's CHKT are both '3', otherwise 1. With the extensions type 2 is agreed the same way.
inline constexpr int16_t KermitAgreedCheck(char senderChkt, char receiverChkt, bool withType2 = false) {
  if (senderChkt == '3' && receiverChkt == '3') return 3;
  if (withType2 && senderChkt == '2' && receiverChkt == '2') return 2;
  return 1;
}

// Start values of the link: EOL CR, prefix "#", no padding, no file; the data bits of the line.
void KermitResetLink(Session& s, KermitState& k);

// Sends padding and one packet with the link's check (always type 1 for an "S"), or with
// `checkType` when it is 1 or 3 (the answer to a Send-Init). len is held within 0 and the most a
// 7-bit LEN can announce with that check (92 or 90).
void KermitSendPacket(Session& s, KermitState& k, char type, int16_t seq, int16_t len, const char* data,
                      int16_t checkType = kKermitLinkCheck);

// Reads one packet into `buffer` (`capacity` bytes): the data field and a NUL. Returns the TYPE of
// a packet that passed its check, or 0 for a bad packet, a cancelled read, or no complete packet
// within `waitMs` (kKermitWaitForever: no limit; k.readTimedOut tells this case). On success len
// and seq are set. A packet of type "S" is checked with type 1, every other one with the link's
// check. A long packet is read only when both sides agreed on them; one whose data does not fit
// the capacity is bad.
int KermitReadPacket(Session& s, KermitState& k, int16_t& len, int16_t& seq, char* buffer, uint32_t waitMs,
                     size_t capacity = kKermitBufferSize);

// A packet wait that can span several reads (a stale answer is passed over within it). It starts
// when our output has left the port, not when the read begins.
struct KermitWait {
  uint32_t waitMs = kKermitWaitForever;
  bool strip = false;     // take every byte without its 8th bit
  bool sawHigh = false;   // a byte came with its 8th bit set
  bool started = false;  // our output has drained; `deadline` holds the end of the wait
  uint32_t deadline = 0;
  bool watching = false;  // before the start: the output still queued, and when it last shrank
  size_t queued = 0;
  uint32_t movedAt = 0;
};
KermitWait KermitStartWait(uint32_t waitMs);
// KermitReadPacket within a wait already running.
int KermitReadPacketWithin(Session& s, KermitState& k, KermitWait& w, int16_t& len, int16_t& seq, char* buffer,
                           size_t capacity = kKermitBufferSize);

// Encodes the next file bytes into `buffer`: the count, or kKermitEndOfFile when the file ended
// before any character, kKermitNeeds8Bit or kKermitReadError. The field holds at most what the
// peer's MAXL (with long packets: the agreed length) leaves room for.
int16_t KermitFillData(Session& s, KermitState& k, char* buffer);
// The most data characters a field of ours may hold (a prefixed pair may end one character
// short of it).
int KermitDataCapacity(const KermitState& k);
// True when file byte `c` goes with a prefix: every control character in basic Kermit; with the
// extensions on an 8-bit line without parity only the cautious set (NUL, SOH, ^C, CR, XON, XOFF, DEL,
// their 8-bit twins, 0xFF, and the peer's EOL and padding character), unless the host asked for
// all of them. The prefix character itself is always prefixed.
bool KermitNeedsPrefix(const KermitState& k, int c);

// Decodes len characters of `buffer` (followed by a NUL) into kermitFile, with the control prefix
// the sender announced (ctlPrefix).
// Returns 0, or -1 when the file could not be written.
int KermitEmptyData(Session& s, KermitState& k, const char* buffer, int16_t len);

// Writes this side's eight Send-Init fields: "~* @-#", QBIN `qbin` ("N" on an 8-bit line: no
// 8th-bit prefixing; "&" asks for it, "Y" accepts the peer's), and `chkt` as CHKT.
void KermitPutParams(char* buffer, char chkt = kKermitOurChkt, char qbin = 'N');
// The QBIN this side sends: as the sender ("&" when the line cannot carry 8 bits, else "Y"), or as
// the receiver answering the sender's `peerQbin` ("Y" for a prefix it proposes, "&" when it is
// willing and our line needs one, else "N").
char KermitOurQbin(const KermitState& k, bool answering);
// A Send-Init (or its answer) that failed its check with 8th bits set: the peer sends with parity.
// From then on its bytes are read without the 8th bit (the host is told), and 8-bit data is
// prefixed as on a 7-bit line. True when that was switched on now.
bool KermitDetectParity(Session& s, KermitState& k);
// Settles the 8th-bit prefix from both QBINs (k.qbin).
void KermitAgreeQbin(KermitState& k, char ourQbin);
// True when the line cannot carry 8-bit bytes as they are.
inline bool KermitLineNeeds7Bit(const KermitState& k) { return k.lineIs7Bit || k.lineHasParity || k.stripParity; }
// With the extensions: the eight, then REPT " ", CAPAS `capas`, WINDO `window`, MAXLX1/MAXLX2
// `maxLong` (kKermitExtParamCount characters).
void KermitPutExtParams(char* buffer, char chkt, int capas, int window, int maxLong, char qbin = 'N');
// Adopts the peer's parameters from the first `count` characters of buffer (see the defaults
// above), its CHKT into peerCheckType, and its CAPAS, WINDO and MAXLX fields. The link's check is
// not changed.
void KermitTakeParams(KermitState& k, const char* buffer, int16_t count);
// Settles the extensions from both sides' offers (`ourCapas`, `ourWindow`, `ourMaxLong`) and the
// peer's fields taken by KermitTakeParams. Without the extensions everything stays basic.
void KermitAgreeExtensions(KermitState& k, int ourCapas, int ourWindow, int ourMaxLong);
// What this side offers: CAPAS bits, window and the longest packet it takes.
int KermitOurCapas();
inline constexpr int kKermitOurWindow = kKermitMaxWindow;

// Adapting the sender's packets to the line (with the extensions). Every packet damaged or lost on
// the way (a NAK, no answer within the packet wait) halves the packet length, down to the basic 94;
// a lost answer also halves the window. A run of growAfter clean packets at the current length
// doubles both again, up to what was agreed. A length that fails again right after growing to it
// (the receiver or the line cannot take it) makes the next growth wait twice as long.
// KermitShrink returns true when the length changed.
inline constexpr int kKermitGrowAfter = 16;
bool KermitShrink(KermitState& k, bool window);
// After a packet failed twice in a row: every control character is prefixed from then on. True
// when that changed.
bool KermitPrefixEverything(KermitState& k);
void KermitCleanPacket(KermitState& k);
// The time `bytes` need on this line at its rate (10 bits a byte).
uint32_t KermitLineMs(const Session& s, size_t bytes);

// Tells the peer that this side stops because the user cancelled: an error packet "Cancelled",
// sent as the answer to the peer's next packet (or after kKermitCancelWaitMs without one) with
// that packet's sequence number, and drained before the session's own abort sequence (which a
// Kermit peer does not know) goes out.
void KermitSendCancel(Session& s, KermitState& k);

// Gives up on the transfer: records the reason (a format with one string argument), shows it, and
// returns "A". The state loop tells the remote (KermitSendError).
char KermitFail(Session& s, KermitState& k, const char* format, const char* text = "");
// The reason for a state that used up its tries: the remote stopped answering (and for how long),
// or its answers never fitted.
void KermitRetryReason(Session& s, KermitState& k);
// Tells the remote why this side stops, in an error packet that goes out ahead of anything still
// queued; nothing when the remote ended the transfer with its own error packet.
void KermitSendError(Session& s, KermitState& k);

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
