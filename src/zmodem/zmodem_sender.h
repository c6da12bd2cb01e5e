// The ZModem sender: sends the host's files one after another, streaming each in ZDATA frames of
// ZCRCG subpackets with ZCRCW at sync points, and adapting the subpacket length to resend requests.
//
// Decisions of this implementation:
// - A file header answered by ZNAK (the receiver got a damaged file-information subpacket) or by
//   a header that could not be read (a bad header: kError) is sent again, up to kZmFileHeaderRepeats times in
//   all, as for ZRINIT; one damaged byte must not cost a whole file.
// - A file header answered by anything else than ZRINIT, ZSKIP, ZRPOS, ZNAK or a bad header (a
//   timeout, the cancel sequence, ZCAN, ZFIN, ZABORT, ...), or still by ZNAK or a bad header after
//   the repeats: the file is closed and
//   reported failed (HC_FILE_FAILED), and the batch goes on with the next file. A receiver that
//   has gone away then fails the next start-up; with no further file the batch ends through
//   ZmFinishSend.
// - After a ZRINIT in answer to the file header, each read that looks for the '*' of a following
//   header waits up to kZmHeaderFollowMs (1 s) rather than pollMs (10..58 ms). Such a ZRINIT
//   usually answers our own ZRQINIT, and the ZRPOS for the file header comes only after the
//   receiver has read the whole 1 KiB file header; on a line with buffers in between (a USB
//   adapter, a pty relay) that takes far longer than pollMs, and a second file header makes the
//   receiver ask for the start again while the data already streams.
// - Waiting for the receiver's ZRINIT, a timeout is answered with a new ZRQINIT, up to
//   kZmReceiverInitTimeouts timeouts: a ZRINIT damaged on the line is repeated by the receiver only
//   after a timeout as long as ours, and one lost header between two files failed the batch.
// - A receiver whose ZRINIT asks for every control character escaped (ESCCTL) gets them so: it is
//   on a line that eats them, and raw NULs of a file header went missing there.
// - A position the receiver asks for past the file's end is never sought (nothing would be sent,
//   and the file would end as done): that file fails, the status names the position, and the
//   next file starts with a new ZRQINIT.
// - With the host's extensions (ZmState::extensions): one ZRQINIT a session, again only after a
//   file that failed (a receiver between two files takes only ZFILE, ZSINIT or ZFIN); file headers
//   only as long as their information; the start-up and the file header asked for as often as a
//   noisy line needs, and a file header that fails says why; progress by what left the output
//   queue, a failed file ending at what the receiver confirmed; a stream that the line stopped
//   taking waits for the receiver's answer, and a silent receiver is named with the time since
//   it was last heard.
// - A host's start timeout (ZmState::startTimeoutS) decides how long the first start-up asks for
//   a receiver, instead of kZmReceiverInitTimeouts silent waits.
// - The file-information name is the path's last component after the last '\', '/' or ':'.
// - pollMs for a port rate of 0 (unknown) is the longest poll, 58 ms; rates above 65,535 give the
//   shortest, 10 ms, as the 32-bit rate says.
#pragma once
#include <cstdint>

#include "zmodem/zmodem_frames.h"

namespace tarsel {

inline constexpr uint16_t kZmSendNameSize = 192;
inline constexpr int kZmReceiverInitHeaders = 10;
// With the host's extensions, as persistent as other senders are on a noisy line: headers read
// while waiting for ZRINIT, file headers sent again for a ZNAK, a bad answer or a ZRINIT, and
// timeouts taken while waiting for the answer to a file header.
inline constexpr int kZmReceiverInitHeadersLong = 40;
inline constexpr int kZmFileHeaderRepeatsLong = 40;
inline constexpr int kZmFileHeaderTimeoutsLong = 5;
// Timeouts taken while waiting for the receiver before the answer counts as failure.
inline constexpr int kZmReceiverInitTimeouts = 3;
inline constexpr int kZmSyncTimeouts = 8;
inline constexpr int kZmFileHeaderRepeats = 10;
inline constexpr uint16_t kZmHeaderFollowMs = 1000;
inline constexpr uint16_t kZmMinBlockLength = 64;
inline constexpr uint16_t kZmResendWindowCap = 2048;

inline constexpr const char* kZmTimeoutStatus = "Timeout";
inline constexpr const char* kZmErrorStatus = "Error";
inline constexpr const char* kZmSkippingText = "Skipping file";
inline constexpr const char* kZmSkippingAtEofText = "Skipping file...";
inline constexpr const char* kZmResendingText = "Resending";
inline constexpr const char* kZmUnknownPacketText = "Unknown packet received";
inline constexpr const char* kZmHeaderNotTakenText = "The receiver did not take the file header";
inline constexpr const char* kZmHeaderNoAnswerText = "The receiver did not answer the file header";

// Entry (protocol 5, send): 0 when the batch ended normally (no further file, or a named file
// cannot be opened: that file is reported failed, HC_FILE_FAILED, and the batch ends with ZFIN);
// 0xFFFF (-1) when a receiver did not answer with ZRINIT or a cancel was seen before a file header.
uint16_t ZModemSend(Session& s);

// 61440 / rate in ms, within 10..58.
uint16_t ZmPollMs(uint32_t portBaudRate);
// 1024 up to 4096 bytes, 2048 up to 8192, 4096 up to 16384; otherwise `current`.
uint16_t ZmWindowSizeFor(uint64_t length, uint16_t current);
// Fills txBuffer: name, NUL, "length mtime-in-octal", NUL, zeros up to 1024.
void ZmBuildFileInfo(ZmState& z, const char* path, uint64_t length, uint64_t mtime);
// Appends " mode-in-octal" to the information text, as the published format allows after the
// time, so that a receiver can give the file the sender's mode. Only when the host asked for it
// (`ZmOptions::sendFileMode`): a host that passes only the handle sends the header above.
void ZmAddFileMode(ZmState& z, uint32_t mode);
// The bytes of the file information in txBuffer: name, NUL, text, NUL.
uint16_t ZmFileInfoLength(const ZmState& z);
// `firstStart`: the start of the batch, whose wait a host's start timeout governs.
int ZmGetReceiverInit(Session& s, ZmState& z, bool firstStart = false);
// kDone when the receiver has the whole file (ZRINIT), kSkipped at its ZSKIP, kFailed when it does
// not answer, at ZABORT, ZFIN, ZCAN or the cancel sequence, or when cancelled here.
[[nodiscard]] ZmFileEnd ZmSendFileData(Session& s, ZmState& z);
// The receiver's answer at a sync point or at ZEOF.
enum class ZmReply : uint8_t {
  kInit,    // ZRINIT: it has the whole file
  kAck,     // ZACK for txPosition
  kSkip,    // ZSKIP
  kResend,  // ZRPOS: the file is repositioned there
  kFailed,  // timeouts spent, ZABORT, ZFIN, ZCAN or the cancel sequence
};
[[nodiscard]] ZmReply ZmGetSyncReply(Session& s, ZmState& z);
void ZmFinishSend(Session& s, ZmState& z);
// Ten CAN and ten backspaces, then waits for them to drain.
void ZmSendCancel(Session& s);

}  // namespace tarsel
