#include "xymodem/xy_receiver.h"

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

void CloseReceiveFile(XyState& x) {
  if (x.xyReceiveFile) std::fclose(x.xyReceiveFile);
  x.xyReceiveFile = nullptr;
}

int Fail(Session& s, XyState& x) {
  XyCancel(s);
  CloseReceiveFile(x);  // what was written stays on disk
  ReportFileFailed(s);
  return -1;
}

// Drops input until the line has been quiet for 200 ms (5 s at most). Used after a block that
// went wrong part way (a garbled block number, a stray first byte, a gap inside the block): the
// rest of that block is still arriving at line rate, and read byte by byte it would count as one
// failed attempt per byte and use up all ten at once.
void DrainUntilQuiet(Session& s) {
  uint32_t until = DeadlineAfter(s, kDrainMaxMs);
  CommPurgeInput(s);
  while (!DeadlinePassed(s, until) && CommGetByte(s, kDrainQuietMs) != -1) CommPurgeInput(s);
}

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
  if (r.partWay) DrainUntilQuiet(s);
  else CommPurgeInput(s);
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
    r = XyReadBlock(s, x, buffer, static_cast<uint16_t>(firstTimeoutSeconds * 1000), last);
    switch (r.kind) {
      case XyBlockKind::Block:
      case XyBlockKind::Duplicate:
        x.xyFirstBlock = 0;
        return r;
      case XyBlockKind::Eot:
        return r;
      case XyBlockKind::Can:
        if (afterCan) {
          ReportStatus(s, "Sender canceled");
          return r;
        }
        afterCan = true;
        continue;  // the next attempt at once: no purge, nothing sent
      case XyBlockKind::Timeout:
        // A quiet line is not worth a word while the sender may not have begun; a gap inside a
        // block always is.
        if (r.partWay || !x.xyFirstBlock) Error(s, "Timeout");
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
  AnnounceIncomingFile(s, name, kReceivePathSize, path, kReceivePathSize);
  ReportFileSize(s, static_cast<uint32_t>(x.xyBytesRemaining));
  x.xyReceiveFile = OpenReceivedFile(s, path, /*append=*/false);
  return x.xyReceiveFile ? 0 : -1;
}

int XyReceiveFileBody(Session& s, XyState& x) {
  uint16_t blockCount = 0;
  int answer = x.xyUseCrc ? kStartCrc : kNak;
  s.window.transferredBytes = 0;
  for (;;) {
    if (!x.xyStreaming) CommPutByte(s, static_cast<uint16_t>(answer));
    int timeout = blockCount % kXyShortWaitEvery == 0 ? kXyShortWaitSeconds : kXyBlockWaitSeconds;
    XyRead r = XyReceiveBlock(s, x, x.xyBlock, timeout, blockCount % 256);
    switch (r.kind) {
      case XyBlockKind::Block:
        if (r.number != (blockCount + 1) % 256) {
          Error(s, "Out of sync");
          return -1;
        }
        ++blockCount;
        if (x.xyBlockLength >= x.xyBytesRemaining) x.xyBlockLength = static_cast<uint16_t>(x.xyBytesRemaining);
        s.window.transferredBytes += x.xyBlockLength;
        if (std::fwrite(x.xyBlock, x.xyBlockLength, 1, x.xyReceiveFile) != 1) return -1;
        if (std::fflush(x.xyReceiveFile) != 0) return -1;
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
        CloseReceiveFile(x);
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
        if (r.number != 0) return -1;  // a plain XModem sender: no header will come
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
  CommPurgeInput(s);  // what the line held before we asked for anything (see XyReceiveBatch)
  x.xyFirstBlock = 1;
  std::memset(x.xyBlock, 0, sizeof x.xyBlock);
  x.xyBlockLength = kShortBlock;
  if (XyOpenIncomingFile(s, x, x.xyBlock) != 0) return Fail(s, x);
  if (XyReceiveFileBody(s, x) != 0) return Fail(s, x);
  CloseReceiveFile(x);
  ReportFileDone(s);
  XyLinger(s, true);
  return 0;
}

int XyReceiveBatch(Session& s, XyState& x) {
  x.xyFirstBlock = 1;
  StartFileClock(s);
  x.xyUseCrc = 1;
  // Input from before the first start character is stale (a shell's CR LF, an echoed command
  // line, the end of an earlier session): no sender talks before it is asked. Dropped once here,
  // it can no longer end a streaming receive, which takes any byte during its header wait for
  // the start of a damaged header. Later headers keep what arrives: it is the sender's.
  CommPurgeInput(s);
  for (;;) {
    if (XyReceiveHeader(s, x, x.xyBlock) != 0 || s.cancelRequested) return Fail(s, x);
    if (x.xyBlock[0] == 0) {  // the empty header: the batch is complete
      XyLinger(s, false);
      return 0;
    }
    if (XyOpenIncomingFile(s, x, x.xyBlock) != 0) return Fail(s, x);
    if (x.xyStreaming) CommPutByte(s, kStartStreaming);
    if (XyReceiveFileBody(s, x) != 0 || s.cancelRequested) return Fail(s, x);
    CloseReceiveFile(x);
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
