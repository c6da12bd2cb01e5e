#include "xymodem/xy_receiver.h"

#include <cstring>

#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/received_file.h"
#include "shell/serial_port.h"

namespace tarsel {
namespace {

// How long the byte after an EOT is awaited to tell the end of the file from a block whose
// start was lost.
constexpr uint16_t kEotQuietMs = 200;

void Error(Session& s, const char* text) {
  ReportStatus(s, "errorCount++");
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

// Cuts a name to at most max bytes without splitting a UTF-8 sequence.
void CutName(char* name, size_t max) {
  size_t n = std::strlen(name);
  if (n <= max) return;
  while (max > 0 && (static_cast<unsigned char>(name[max]) & 0xC0) == 0x80) --max;
  name[max] = '\0';
}

}  // namespace

void XyLinger(Session& s, bool answerEot) {
  uint32_t until = DeadlineAfter(s, 5000);
  for (int c; !DeadlinePassed(s, until) && (c = CommGetByte(s, 1000)) != -1;)
    if (answerEot && c == kEot) CommPutByte(s, kAck);
}

void XyCancel(Session& s) {
  // A cancelled session ends with the same sequence, sent by the session after it purged the
  // output; sending it here as well would only put it on the line two or three times over.
  if (s.cancelRequested) return;
  for (uint8_t b : kAbortTable) CommPutByte(s, b);
  CommWaitDrained(s);
}

// Drops input until the line has been quiet for 200 ms (5 s at most). Used after a block that
// went wrong part way (a garbled block number, a stray first byte, a gap inside the block): the
// rest of that block is still arriving at line rate, and read byte by byte it would count as one
// failed attempt per byte and use up all ten at once.
void DrainUntilQuiet(Session& s) {
  uint32_t until = DeadlineAfter(s, 5000);
  CommPurgeInput(s);
  while (!DeadlinePassed(s, until) && CommGetByte(s, 200) != -1) CommPurgeInput(s);
}

int XyReceiveBlock(Session& s, XyState& x, uint8_t* buffer, int firstTimeoutSeconds) {
  int last = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    bool partWay = true;  // the attempt failed with bytes of a block possibly still to come
    int c = CommGetByte(s, static_cast<uint16_t>(firstTimeoutSeconds * 1000));
    if (c == kSoh || c == kStx) {
      x.xyBlockLength = c == kStx ? kLongBlock : kShortBlock;
      CommExpectBytes(s, 2u + x.xyBlockLength + (x.xyUseCrc ? 2u : 1u));  // read the block in batches
      int n = CommGetByte(s, 1000);
      int k = CommGetByte(s, 1000);
      if (n + k != 255) {
        Error(s, "Sector number garbled");
      } else {
        uint8_t sum = 0;
        uint16_t crc = 0;
        bool timedOut = false;
        for (uint16_t i = 0; i < x.xyBlockLength && !timedOut; ++i) {
          int d = CommGetByte(s, 1000);
          if (d < 0) {
            timedOut = true;
            break;
          }
          buffer[i] = static_cast<uint8_t>(d);
          sum = static_cast<uint8_t>(sum + d);
          crc = XyUpdateCrc16(static_cast<uint8_t>(d), crc);
        }
        bool good = false;
        if (!timedOut && x.xyUseCrc) {
          int hi = CommGetByte(s, 1000);
          int lo = hi < 0 ? -1 : CommGetByte(s, 1000);
          if (lo < 0) {
            timedOut = true;
          } else {
            crc = XyUpdateCrc16(static_cast<uint8_t>(hi), crc);
            crc = XyUpdateCrc16(static_cast<uint8_t>(lo), crc);
            if (crc == 0) good = true;
            else Error(s, "CRC error");
            partWay = false;
          }
        } else if (!timedOut) {
          int check = CommGetByte(s, 1000);
          if (check < 0) timedOut = true;
          else if (check == sum) good = true;
          else Error(s, "Checksum error");
          if (check >= 0) partWay = false;
        }
        if (timedOut) Error(s, "Timeout");
        if (good) {
          x.xyFirstBlock = 0;
          return n;
        }
      }
    } else if (c == kEot) {
      // A block whose SOH/STX was lost shows its block number first, and block 4 (and 260, ...)
      // reads as EOT; the rest of that block follows at once, starting with the complement 0xFB.
      // Taking it for the end would store a cut file as done, so only silence (the sender awaits
      // its ACK) or a second EOT makes it the end. A sender sends that second EOT at once when it
      // read a start character queued before its first one as a refusal; a block's number is
      // never followed by EOT, whose complement is 0xFB.
      int next = CommGetByte(s, kEotQuietMs);
      if (next < 0 || next == kEot) return kXyEot;
    } else if (c == kCan) {
      if (last == kCan) {
        ReportStatus(s, "Sender canceled");
        return -1;
      }
      last = kCan;
      continue;  // the next attempt at once: no purge, nothing sent
    } else if (c < 0) {
      if (!x.xyFirstBlock) Error(s, "Timeout");
      partWay = false;  // the line was quiet
    }
    // Any other character: retry silently.

    // Retry.
    last = 0;
    // Streaming: the first failed block ends the transfer (no use waiting for quiet). That holds
    // for a header too once anything of it has arrived: the "G" of a retry would tell the sender
    // to stream the file's data, and the file would be lost without a word. Only a quiet line
    // (the sender not started yet) is asked again.
    if (x.xyStreaming && (!x.xyFirstBlock || c >= 0)) {
      CommPurgeInput(s);
      break;
    }
    if (partWay) DrainUntilQuiet(s);
    else CommPurgeInput(s);
    CommPutByte(s, static_cast<uint16_t>(x.xyFirstBlock ? StartCharacter(x) : kNak));
  }
  XyCancel(s);
  return -1;
}

int XyOpenIncomingFile(Session& s, XyState& x, uint8_t* buffer) {
  // Take everything the header holds before the host may rewrite the buffer.
  XyHeaderFields f = XyParseHeader(buffer, x.xyBlockLength ? x.xyBlockLength : kShortBlock);
  x.xyBytesRemaining = f.length >= 0 ? f.length : static_cast<int32_t>(unannouncedSize);
  if (f.mtime != 0) {
    char text[40];
    std::snprintf(text, sizeof text, "filetime: %ld", static_cast<long>(f.mtime));
    ReportStatus(s, text);
  }
  char* name = reinterpret_cast<char*>(buffer);
  // The name ends within the block's data bytes, whatever an earlier, longer block left behind.
  buffer[x.xyBlockLength && x.xyBlockLength < kLongBlock ? x.xyBlockLength : kLongBlock] = 0;
  // Reduce to the last component first, so that a long directory part costs nothing; then make
  // the name fit the path buffer.
  const char* last = LastPathComponent(name);
  std::memmove(name, last, std::strlen(last) + 1);
  CutName(name, kReceivePathSize - 1);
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
    int timeout = blockCount % 128 == 0 ? 3 : 5;
    int r = XyReceiveBlock(s, x, x.xyBlock, timeout);
    if (r == (blockCount + 1) % 256) {
      ++blockCount;
      if (x.xyBlockLength >= x.xyBytesRemaining) x.xyBlockLength = static_cast<uint16_t>(x.xyBytesRemaining);
      s.window.transferredBytes += x.xyBlockLength;
      if (std::fwrite(x.xyBlock, x.xyBlockLength, 1, x.xyReceiveFile) != 1) return -1;
      if (std::fflush(x.xyReceiveFile) != 0) return -1;
      ReportProgress(s, s.window.transferredBytes, x.xyBlockLength);
      x.xyBytesRemaining -= x.xyBlockLength;
      if (x.xyBytesRemaining < 0) x.xyBytesRemaining = 0;
      answer = kAck;
    } else if (r >= 0 && r == blockCount % 256) {
      Error(s, "Received duplicate sector");
      answer = kAck;
    } else if (r == kXyEot) {
      CloseReceiveFile(x);
      CommPutByte(s, kAck);
      return 0;
    } else if (r == -1) {
      return -1;
    } else {
      Error(s, "Out of sync");
      return -1;
    }
  }
}

int XyReceiveHeader(Session& s, XyState& x, uint8_t* buffer) {
  for (;;) {
    x.xyFirstBlock = 1;
    CommPutByte(s, static_cast<uint16_t>(StartCharacter(x)));
    int r = XyReceiveBlock(s, x, buffer, 3);
    if (r == 0) {
      if (!x.xyStreaming) CommPutByte(s, kAck);
      return 0;
    }
    if (r != kXyEot) return -1;
    // The sender repeats an EOT whose ACK it missed: answer it again and ask for the header anew.
    CommPutByte(s, kAck);
    CommGetByte(s, 1000);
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
