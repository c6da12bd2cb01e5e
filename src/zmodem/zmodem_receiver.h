// The ZModem receiver: takes a batch of files from a remote sender, resuming files that exist.
//
// Every header it sends is a hex header. Its ZRINIT offers full duplex and overlapped I/O with a
// buffer size of 0 and never CRC-32. A file is always opened for appending: when it exists, the
// first ZRPOS asks the sender to start at its length. A ZCOMMAND is never run: it is answered with
// ZCOMPL until ZFIN.
//
// With the host's extensions data subpackets up to kZmMaxSubpacketLong are taken (senders of the
// 8K variant use nothing shorter). A host's start timeout decides how long the first start-up
// waits for a sender, instead of kZmInitAttempts attempts.
//
// At the end of the batch the wait for the sender's "OO" is 10 s in all over the three ZFIN
// attempts: every file is closed and reported by then, and the "OO" is often lost.
//
// A ZDATA behind the file's end while the last ZRPOS already asked for that end, with nothing
// written since, is an older frame still on its way: it costs a retry but is not answered with
// yet another ZRPOS (on a line that holds much data in flight such answers make the sender restart
// again and again until the retries are spent).
//
// A file that exists and is at least as long as the announced length is not resumed: the sender
// is asked to skip it and the batch goes on; the file stays as it was.
//
// Failure of a write to the file (a full disk), during the data or at the close at ZEOF: the file
// ends as failed, the status names it ("Write error"), the sender is interrupted (its attention
// string) and asked to skip the file (the ZSKIP header of the next start-up), and the batch goes
// on with the next file; what was written stays on disk.
#pragma once
#include <cstdint>

#include "zmodem/zmodem_frames.h"

namespace tarsel {

inline constexpr int kZmInitAttempts = 15;
inline constexpr int16_t kZmFileRetries = 20;
inline constexpr uint16_t kZmMaxComplHeaders = 20;
inline constexpr int kZmFinishAttempts = 3;
// The whole wait for the sender's "OO" at the end of a batch, over all ZFIN attempts.
inline constexpr uint32_t kZmFinishWaitMs = 10000;
inline constexpr uint16_t kZmReceivePathSize = 128;
// While a sender streams, the read hint reaches past the subpacket being read by up to this much
// line time: each wake-up on a paced line then reads kilobytes, not a few hundred bytes.
inline constexpr uint32_t kZmStreamAheadMs = 40;
inline constexpr uint32_t kZmStreamAheadMax = 8192;

inline constexpr const char* kZmEndingText = "Ending file transfer";
inline constexpr const char* kZmWriteErrorText = "Write error";
inline constexpr const char* kZmNotPartialText = "The local file is as long as the incoming one or longer: not resumed";

// Entry (protocol 5, receive): 0 when the remote ended the batch (ZFIN, or a ZCOMMAND completed),
// 0xFFFF (-1) on failure.
uint16_t ZModemReceive(Session& s);

// How a start-up ended.
enum class ZmStart : uint8_t {
  kFile,       // a ZFILE with good file information (in rxBuffer)
  kEnded,      // the sender ended the batch (ZFIN, or a ZCOMMAND answered with ZCOMPL)
  kCancelled,  // the cancel sequence or a ZCAN header
  kGaveUp,     // the attempts are used up
};

// `firstStart`: the start of the batch, whose wait a host's start timeout governs.
[[nodiscard]] ZmStart ZmReceiverInit(Session& s, ZmState& z, bool firstStart = false);
// kDone at a ZEOF at the file's end (the file closed), kSkipped at ZSKIP, kFailed when the retries
// are spent or the sender cancelled or sent what ends the file. kSkipped also when the file cannot
// be created or a write to it fails ("Write error"): the next start-up then asks the sender to
// skip the file, and the batch goes on.
[[nodiscard]] ZmFileEnd ZmReceiveFile(Session& s, ZmState& z);
// Parses the file information in rxBuffer, announces the file and opens it for appending. 0 or -1.
int ZmOpenReceivedFile(Session& s, ZmState& z);
// Appends count bytes and reports progress; -1 when the file did not take them all.
int ZmWriteData(Session& s, ZmState& z, const uint8_t* buffer, uint16_t count);
// 0, or -1 when closing failed; rxFile is none afterwards either way.
int ZmCloseReceivedFile(ZmState& z);
void ZmAckFinish(Session& s, ZmState& z);
void ZmSendAttention(Session& s, const char* attention);
void ZmSendBreak(Session& s);

}  // namespace tarsel
