#include "xymodem/xy_receiver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/received_file.h"
#include "shell/serial_port.h"

namespace tarsel {
namespace {

constexpr uint16_t kDrainQuietMs = 200;   // quiet that ends the drain after a block that went wrong part way
constexpr uint32_t kDrainMaxMs = 5000;
constexpr uint16_t kLingerQuietMs = 1000;
constexpr uint32_t kLingerMaxMs = 5000;

void Error(Session& s, const char* text) {
  ReportStatus(s, kMarkErrorCount);
  ReportStatus(s, text);
}

int StartCharacter(const XyState& x) {
  if (x.xyStreaming) return kStartStreaming;
  return x.xyUseCrc ? kStartCrc : kNak;
}

// Closes the file; false when what the stream still held could not be written.
bool CloseReceiveFile(XyState& x) {
  bool ok = true;
  if (x.xyReceiveFile) ok = std::fclose(x.xyReceiveFile) == 0;
  x.xyReceiveFile = nullptr;
  return ok;
}

int Fail(Session& s, XyState& x) {
  XyCancel(s);
  CloseReceiveFile(x);  // what was written stays on disk
  ReportFileFailed(s);
  return -1;
}

// A batch that stops between files (the sender cancelled, or gave up, when asked for the next
// header): the files before are done, and no file is in progress to be called failed.
int FailBetweenFiles(Session& s, const XyState& x) {
  if (x.senderCanceled) ReportStatus(s, "Sender canceled the batch after the last complete file");
  XyCancel(s);
  return -1;
}

// The host's start wait (XyOptions), counted from now. Without it the first block is awaited
// with the ten quiet tries of every block.
void TakeStartWait(Session& s, XyState& x) {
  const XyOptions& o = s.options.xy;
  if (!o.startWaitSet) return;
  x.startWaitSet = true;
  x.startDeadline = o.startWaitNever ? kDeadlineNever : DeadlineAfter(s, o.startWaitMs);
}

// Before the sender's first block, with a start wait from the host: the start character goes out
// again after every quiet try until the wait is over (never, with no limit). The wait for one try
// ends with the start wait.
bool StartWaitRuns(Session& s, const XyState& x) { return x.startWaitSet && !x.remoteStarted && !s.cancelRequested; }
uint32_t StartWaitLeftMs(Session& s, const XyState& x) {
  if (x.startDeadline == kDeadlineNever) return kDeadlineNever;
  uint32_t now = s.clock->TickCount();
  return now >= x.startDeadline ? 0 : x.startDeadline - now;
}

// Drops input until the line has been quiet for 200 ms (5 s at most); returns the bytes dropped.
// Used after a block that went wrong part way (a garbled block number, a stray first byte, a gap
// inside the block): the rest of that block is still arriving at line rate, and read byte by byte
// it would count as one failed attempt per byte and use up all ten at once. The bytes are read
// (in the port's batches) rather than purged, so that they can be counted.
size_t DrainUntilQuiet(Session& s) {
  uint32_t until = DeadlineAfter(s, kDrainMaxMs);
  size_t dropped = 0;
  while (!DeadlinePassed(s, until) && CommGetByte(s, kDrainQuietMs) != -1) ++dropped;
  if (DeadlinePassed(s, until)) CommPurgeInput(s);
  return dropped;
}

// A sender that waits for every answer never has more than one block on its way: more than that
// dropped in one drain is a stream (a YModem-G sender that took our "C" for a "G"), and the blocks
// in it are lost to the file.
constexpr size_t kOneBlockOnTheLine = kLongBlock + 5;

// Asks for the block again after a miss: drops what is left of it, then sends the start
// character while the first block is awaited and NAK after. False when the transfer ends here
// instead: streaming stops at the first failed block. That holds for a header too once anything
// of it has arrived: the "G" of a retry would tell the sender to stream the file's data, and the
// file would be lost without a word. Only a quiet line (the sender not started yet) is asked again.
bool AskAgain(Session& s, XyState& x, const XyRead& r) {
  bool lineQuiet = r.kind == XyBlockKind::Timeout && !r.partWay;
  if (x.xyStreaming && (!x.xyFirstBlock || !lineQuiet)) {
    CommPurgeInput(s);
    return false;
  }
  if (r.partWay) {
    if (DrainUntilQuiet(s) > kOneBlockOnTheLine && x.remoteStarted) {
      Error(s, "Sender streams without waiting for ACK: blocks lost");
      return false;
    }
  } else if (!lineQuiet || CommInputPending(s)) {
    CommPurgeInput(s);  // a quiet line holds nothing to drop
  }
  CommPutByte(s, static_cast<uint16_t>(x.xyFirstBlock ? StartCharacter(x) : kNak));
  return true;
}

}  // namespace

void XyLinger(Session& s, bool answerEot) {
  uint32_t until = DeadlineAfter(s, kLingerMaxMs);
  for (int c; !DeadlinePassed(s, until) && (c = CommGetByte(s, kLingerQuietMs)) != -1;)
    if (answerEot && c == kEot) CommPutByte(s, kAck);
}

void XyCancel(Session& s) {
  // A cancelled session ends with the same sequence, sent by the session after it purged the
  // output; sending it here as well would only put it on the line two or three times over.
  if (s.cancelRequested) return;
  for (uint8_t b : kAbortTable) CommPutByte(s, b);
  CommWaitDrained(s);
}

XyRead XyReceiveBlock(Session& s, XyState& x, uint8_t* buffer, int firstTimeoutSeconds, int last) {
  bool afterCan = false;  // the attempt before was a CAN
  XyRead r;
  for (int attempt = 0; attempt < kXyAttempts; ++attempt) {
    uint32_t firstWaitMs = static_cast<uint32_t>(firstTimeoutSeconds) * 1000;
    if (x.xyFirstBlock && StartWaitRuns(s, x)) firstWaitMs = std::min(firstWaitMs, StartWaitLeftMs(s, x));
    r = XyReadBlock(s, x, buffer, static_cast<uint16_t>(firstWaitMs), last);
    switch (r.kind) {
      case XyBlockKind::Block:
      case XyBlockKind::Duplicate:
        x.xyFirstBlock = 0;
        x.remoteStarted = true;
        return r;
      case XyBlockKind::Eot:
        return r;
      case XyBlockKind::Can:
        if (afterCan) {
          ReportStatus(s, "Sender canceled");
          x.senderCanceled = true;
          return r;
        }
        afterCan = true;
        continue;  // the next attempt at once: no purge, nothing sent
      case XyBlockKind::Timeout:
        // A quiet line is not worth a word while the sender may not have begun; a gap inside a
        // block always is.
        if (r.partWay || !x.xyFirstBlock) Error(s, "Timeout");
        if (!r.partWay && x.xyFirstBlock && StartWaitRuns(s, x)) {
          if (StartWaitLeftMs(s, x) == 0) goto giveUp;  // the host's start wait is over
          --attempt;  // quiet tries do not count while it runs
        }
        break;
      case XyBlockKind::BadNumber:
        Error(s, "Sector number garbled");
        break;
      case XyBlockKind::BadCheck:
        Error(s, x.xyUseCrc ? "CRC error" : "Checksum error");
        break;
      case XyBlockKind::Noise:
        break;  // asked again without a word
    }
    afterCan = false;
    if (!AskAgain(s, x, r)) break;
  }
giveUp:
  XyCancel(s);
  return r;
}

int XyOpenIncomingFile(Session& s, XyState& x, uint8_t* buffer) {
  // Take everything the header holds before the host may rewrite the buffer.
  XyHeaderFields f = XyParseHeader(buffer, x.xyBlockLength ? x.xyBlockLength : kShortBlock);
  x.xyBytesRemaining = f.length >= 0 ? f.length : static_cast<int32_t>(unannouncedSize);
  if (f.mtime != 0) {
    char text[40];
    std::snprintf(text, sizeof text, kMarkFileTimeFormat, static_cast<long>(f.mtime));
    ReportStatus(s, text);
  }
  if (f.mode >= 0) NoteAnnouncedMode(s, static_cast<unsigned>(f.mode));
  char* name = reinterpret_cast<char*>(buffer);
  // The name ends within the block's data bytes, whatever an earlier, longer block left behind.
  buffer[x.xyBlockLength && x.xyBlockLength < kLongBlock ? x.xyBlockLength : kLongBlock] = 0;
  // Reduce to the last component first, so that a long directory part costs nothing; then make
  // the name fit the path buffer.
  const char* last = LastPathComponent(name);
  std::memmove(name, last, std::strlen(last) + 1);
  FitNameInPlace(name, kReceivePathSize - 1);  // the middle of a long stem goes, its extension stays
  char path[kReceivePathSize];
  std::memcpy(path, name, std::strlen(name) + 1);
  const ReceiveCreate create = AnnounceIncomingFile(s, name, kReceivePathSize, path, kReceivePathSize);
  ReportFileSize(s, static_cast<uint32_t>(x.xyBytesRemaining));
  x.xyReceiveFile = OpenReceivedFile(s, path, /*append=*/false, create);
  if (!x.xyReceiveFile) return -1;
  if (!x.fileBuffer) x.fileBuffer = std::make_unique<char[]>(kXyFileBufferSize);
  std::setvbuf(x.xyReceiveFile, x.fileBuffer.get(), _IOFBF, kXyFileBufferSize);
  return 0;
}

// XModem announces nothing before its data: its file is announced and created when the first block
// is in (or the EOT of an empty file), so that a receive that never started leaves no file.
int CreateUnannouncedFile(Session& s, XyState& x) {
  x.createOnFirstBlock = false;
  uint8_t none[kLongBlock + 1] = {};  // no name, length or time: a generated name, as before any block
  uint16_t length = x.xyBlockLength;
  int result = XyOpenIncomingFile(s, x, none);
  x.xyBlockLength = length;
  return result;
}

int XyReceiveFileBody(Session& s, XyState& x) {
  uint16_t blockCount = 0;
  int answer = x.xyUseCrc ? kStartCrc : kNak;
  s.window.transferredBytes = 0;
  for (;;) {
    if (!x.xyStreaming) CommPutByte(s, static_cast<uint16_t>(answer));
    int timeout = blockCount % kXyShortWaitEvery == 0 ? kXyShortWaitSeconds : kXyBlockWaitSeconds;
    XyRead r = XyReceiveBlock(s, x, x.xyBlock, timeout, blockCount % 256);
    if ((r.kind == XyBlockKind::Block || r.kind == XyBlockKind::Eot) && x.createOnFirstBlock &&
        CreateUnannouncedFile(s, x) != 0)
      return -1;
    switch (r.kind) {
      case XyBlockKind::Block:
        if (r.number != (blockCount + 1) % 256) {
          // Block 0 here is the next file's header: the sender took an answer for the EOT of this
          // one, or streams. Either way this file's end was never acknowledged.
          Error(s, r.number == 0 ? "Header block inside the file" : "Out of sync");
          return -1;
        }
        ++blockCount;
        if (x.xyBytesRemaining == 0) {
          // The announced length is complete: whatever comes now is no part of this file.
          Error(s, "Data past the announced length");
          return -1;
        }
        if (x.xyBlockLength >= x.xyBytesRemaining) x.xyBlockLength = static_cast<uint16_t>(x.xyBytesRemaining);
        s.window.transferredBytes += x.xyBlockLength;
        if (std::fwrite(x.xyBlock, x.xyBlockLength, 1, x.xyReceiveFile) != 1) return -1;
        ReportProgress(s, s.window.transferredBytes, x.xyBlockLength);
        x.xyBytesRemaining -= x.xyBlockLength;
        if (x.xyBytesRemaining < 0) x.xyBytesRemaining = 0;
        answer = kAck;
        break;
      case XyBlockKind::Duplicate:  // its ACK was lost: acknowledged again, written once
        Error(s, "Received duplicate sector");
        answer = kAck;
        break;
      case XyBlockKind::Eot:
        if (!CloseReceiveFile(x)) return -1;  // the last of the file could not be written
        CommPutByte(s, kAck);
        return 0;
      case XyBlockKind::Can:
      case XyBlockKind::Timeout:
      case XyBlockKind::BadNumber:
      case XyBlockKind::BadCheck:
      case XyBlockKind::Noise:
        return -1;  // the sender cancelled, or the attempts ran out; XyReceiveBlock said why
    }
  }
}

int XyReceiveHeader(Session& s, XyState& x, uint8_t* buffer) {
  for (;;) {
    x.xyFirstBlock = 1;
    CommPutByte(s, static_cast<uint16_t>(StartCharacter(x)));
    XyRead r = XyReceiveBlock(s, x, buffer, kXyShortWaitSeconds, kXyNoBlock);
    switch (r.kind) {
      case XyBlockKind::Block:
        if (r.number != 0) {
          // A plain XModem sender: no header will come, and its data has nowhere to go.
          char text[80];
          std::snprintf(text, sizeof text, "Data block %u where a header was expected: an XModem sender?", r.number);
          Error(s, text);
          return -1;
        }
        if (!x.xyStreaming) CommPutByte(s, kAck);
        return 0;
      case XyBlockKind::Eot:
        // The sender repeats an EOT whose ACK it missed: answer it again and ask for the header anew.
        CommPutByte(s, kAck);
        CommGetByte(s, kXyByteWaitMs);
        break;
      case XyBlockKind::Duplicate:  // cannot come: no block was received before
      case XyBlockKind::Can:
      case XyBlockKind::Timeout:
      case XyBlockKind::BadNumber:
      case XyBlockKind::BadCheck:
      case XyBlockKind::Noise:
        return -1;
    }
  }
}

int XyReceiveSingle(Session& s, XyState& x) {
  StartFileClock(s);
  TakeStartWait(s, x);
  CommPurgeInput(s);  // what the line held before we asked for anything (see XyReceiveBatch)
  x.xyFirstBlock = 1;
  std::memset(x.xyBlock, 0, sizeof x.xyBlock);
  x.xyBlockLength = kShortBlock;
  x.createOnFirstBlock = true;
  if (XyReceiveFileBody(s, x) != 0) return Fail(s, x);
  ReportFileDone(s);
  XyLinger(s, true);
  return 0;
}

int XyReceiveBatch(Session& s, XyState& x) {
  x.xyFirstBlock = 1;
  StartFileClock(s);
  TakeStartWait(s, x);
  x.xyUseCrc = 1;
  // Input from before the first start character is stale (a shell's CR LF, an echoed command
  // line, the end of an earlier session): no sender talks before it is asked. Dropped once here,
  // it can no longer end a streaming receive, which takes any byte during its header wait for
  // the start of a damaged header. Later headers keep what arrives: it is the sender's.
  CommPurgeInput(s);
  for (bool fileDone = false;; fileDone = true) {
    if (XyReceiveHeader(s, x, x.xyBlock) != 0 || s.cancelRequested) return fileDone ? FailBetweenFiles(s, x) : Fail(s, x);
    if (x.xyBlock[0] == 0) {  // the empty header: the batch is complete
      XyLinger(s, false);
      return 0;
    }
    if (XyOpenIncomingFile(s, x, x.xyBlock) != 0) return Fail(s, x);
    if (x.xyStreaming) CommPutByte(s, kStartStreaming);
    if (XyReceiveFileBody(s, x) != 0 || s.cancelRequested) return Fail(s, x);
    ReportFileDone(s);
  }
}

uint16_t XModemReceive(Session& s) {
  XyState x;
  x.xyUseCrc = 0;
  x.xyStreaming = 0;
  return static_cast<uint16_t>(XyReceiveSingle(s, x));
}

uint16_t XModemCrcReceive(Session& s) {
  XyState x;
  x.xyUseCrc = 1;
  x.xyStreaming = 0;
  return static_cast<uint16_t>(XyReceiveSingle(s, x));
}

uint16_t YModemReceive(Session& s) {
  XyState x;
  x.xyStreaming = 0;
  return static_cast<uint16_t>(XyReceiveBatch(s, x));
}

uint16_t YModemGReceive(Session& s) {
  XyState x;
  x.xyStreaming = 1;
  return static_cast<uint16_t>(XyReceiveBatch(s, x));
}

}  // namespace tarsel
