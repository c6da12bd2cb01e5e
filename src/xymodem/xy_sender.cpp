#include "xymodem/xy_sender.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"
#include "xymodem/xy_receiver.h"

namespace tarsel {
namespace {

constexpr size_t kStaleInputLimit = 8192;       // bytes looked at for a waiting start character
constexpr uint16_t kHeaderAnswerWaitMs = 1000;  // pacing off: the data request after a header's ACK
constexpr uint32_t kFallbackBaud = 9600;        // the rate assumed when the port reports none

void Error(Session& s, const char* text) {
  ReportStatus(s, kMarkErrorCount);
  ReportStatus(s, text);
}

bool IsStartCharacter(int c) { return c == kNak || c == kStartCrc || c == kStartStreaming || c == kCan; }

// Waits, without limit, for the receiver's NAK, "C", "G" or CAN; 0 when cancelled first.
int AwaitStartCharacter(Session& s) {
  while (!s.cancelRequested) {
    int c = CommGetByte(s, kXyByteWaitMs);
    if (IsStartCharacter(c)) return c;
  }
  return 0;
}

// What the line holds before a file is offered is dropped, except the receiver's request: a
// receiver started first has sent its start character already and repeats it only after its own
// timeout (3 to 15 s, and some boot loaders give up). Of the start characters waiting, the last
// one counts (a receiver may have gone from "C" to NAK meanwhile); the rest, and any noise, go.
// A CAN among them is no answer to anything yet: it is the abort sequence another program left
// (ten CAN, ten BS), which ended the session before the receiver had spoken. 0 when none is waiting.
int TakeWaitingStartCharacter(Session& s) {
  int start = 0;
  for (size_t taken = 0; taken < kStaleInputLimit; ++taken) {  // bounded: a line that never stops talking
    int c = CommGetByte(s, 0);
    if (c < 0) break;
    if (IsStartCharacter(c) && c != kCan) start = c;
  }
  return start;
}

// What the receiver sent before a block that is no answer any more (a repeated start character, a
// late "C" after a header's ACK, noise) is dropped, so that it is not taken for the block's
// answer; the line is looked at only when something can be waiting, not purged before every
// block. Two CAN in a row among those bytes are the receiver's cancel (a receiver that refuses a
// file after ACKing its header cancels at once): true then.
bool DropWaitingInput(Session& s) {
  if (!CommInputPending(s)) return false;
  int previous = 0;
  for (size_t taken = 0; taken < kStaleInputLimit; ++taken) {  // bounded: a line that never stops talking
    int c = CommGetByte(s, 0);
    if (c < 0) return false;
    if (c == kCan && previous == kCan) {
      CommPurgeInput(s);
      return true;
    }
    previous = c;
  }
  CommPurgeInput(s);
  return false;
}

// The check method follows the receiver's start character for the file: "C" and "G" ask for
// CRC, NAK for the checksum, whatever the variant. A NAK receiver (plain XModem) cannot check a
// CRC, and a variant that kept CRC on after it would never get one block through. The block size
// stays the variant's: a 1,024-byte block with a checksum is what such receivers take too.
void UseCheckMethodOf(XyState& x, int start) {
  if (start == kStartCrc || start == kStartStreaming) x.xyUseCrc = 1;
  else if (start == kNak) x.xyUseCrc = 0;
}

// The answer to an EOT within kXyReplyWaitMs: ACK, NAK, CAN (two in a row: the receiver
// cancelled), another byte, or -1 when none came. A start character
// ("C", "G") cannot answer an EOT: it is one the receiver sent while the blocks were still on
// their way (a streamed file on a line that buffers, a pty, a USB adapter, can be written out long
// before the receiver has it) and is passed over. Taking it for a refusal sent the next EOT at
// once, and a receiver that takes an EOT only when silence follows it failed a complete file.
int AwaitEotAnswer(Session& s) {
  uint32_t until = DeadlineAfter(s, kXyReplyWaitMs);
  for (;;) {
    uint32_t now = s.clock->TickCount();
    uint32_t left = now >= until ? 0 : until - now;
    int c = CommGetByte(s, static_cast<uint16_t>(std::min<uint32_t>(left, kXyReplyWaitMs)));
    if (c == kCan) {
      if (CommGetByte(s, kXyByteWaitMs) == kCan) return kCan;
      continue;  // a lone CAN is noise: its EOT is still unanswered
    }
    if (c != kStartCrc && c != kStartStreaming) return c;
    if (left == 0 || s.cancelRequested) return -1;
  }
}

// The wait for the answer to a block: 6 s once the block is on the line. The wait starts as the
// block is handed over, so it also gets the time the block needs at the port's rate. Waiting for
// the transmit queue to drain first cost a turn of the drain wait per block, which watches no
// input: the answer was read up to 50 ms after it came, on a line whose reader is slower or
// faster than the port's nominal rate (an emulated UART, a socket) every block.
uint16_t ReplyTimeoutMs(Session& s, size_t frameLength) {
  uint32_t baud = s.port.portBaudRate >= 10 ? s.port.portBaudRate : kFallbackBaud;
  uint64_t ms = kXyReplyWaitMs + static_cast<uint64_t>(frameLength) * 10 * 1000 / baud;  // 10 bits a byte
  return static_cast<uint16_t>(std::min<uint64_t>(ms, 0xFFFF));
}

}  // namespace

uint16_t XyNextBlockSize(uint16_t current, uint32_t sent, uint32_t length) {
  return static_cast<uint64_t>(sent) + kXyShortTailBytes >= length ? kShortBlock : current;
}

XyReply XyReadReply(Session& s, uint16_t firstWaitMs) {
  int c = CommGetByte(s, firstWaitMs);
  if (s.cancelRequested) return XyReply::Canceled;
  if (c == kAck) return XyReply::Ack;
  if (c == -1) return XyReply::Timeout;
  // Once a byte was no answer, an ACK is no longer taken: it may be a byte of line noise or of a
  // garbled answer. Only NAK, "C", or a CAN after a CAN count; a gap of kXyReplyWaitMs ends it.
  for (int previous = 0;;) {
    if (c == kNak) return XyReply::Nak;
    if (c == kStartCrc) return XyReply::Start;
    if (c == kCan && previous == kCan) return XyReply::Canceled;
    previous = c;
    c = CommGetByte(s, kXyReplyWaitMs);
    if (c == -1) return XyReply::Lost;
  }
}

int XySendBlock(Session& s, XyState& x, const uint8_t* data, uint16_t number, uint16_t size) {
  uint8_t frame[kLongBlock + 5];
  size_t frameLength = XyFrameBlock(data, number, size, x.xyUseCrc != 0, frame);
  for (int attempt = 0; attempt < kXyAttempts; ++attempt) {
    if (DropWaitingInput(s)) {
      ReportStatus(s, "Receiver canceled");
      return -1;
    }
    for (size_t i = 0; i < frameLength; ++i) CommPutByte(s, frame[i]);
    PacingPause(s, kXyPacingMs);
    if (x.xyStreaming) {
      // No answer is awaited; only a cancel is looked for.
      if (CommGetByte(s, PacingTimeout(s, kXyPacingMs)) == kCan && CommGetByte(s, kXyByteWaitMs) == kCan) {
        ReportStatus(s, "Canceled");
        return -1;
      }
      return 0;
    }
    if (s.cancelRequested) {
      CommPurgeOutput(s);
      Beep(s, 0);
      ReportStatus(s, "Canceled");
      return -1;
    }
    switch (XyReadReply(s, ReplyTimeoutMs(s, frameLength))) {
      case XyReply::Ack:
        return 0;
      case XyReply::Timeout:
        Error(s, "Timeout waiting for ACK");
        break;
      case XyReply::Nak:
        Error(s, "Received NAK on sector");
        break;
      case XyReply::Start:  // asked again without a word
      case XyReply::Lost:
        break;
      case XyReply::Canceled:
        ReportStatus(s, "Canceled");
        return -1;
    }
  }
  ReportStatus(s, "Too many errors");
  return -1;
}

int XySendHeader(Session& s, XyState& x, const char* path) {
  std::memset(x.xyBlock, 0, sizeof x.xyBlock);
  if (path[0] != '\0') {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    struct stat st {};
    int ok = fstat(fileno(f), &st);
    std::fclose(f);
    if (ok != 0) return -1;
    XyWriteHeader(x.xyBlock, path, static_cast<long>(st.st_size), static_cast<unsigned long>(st.st_mtime),
                  static_cast<unsigned>(st.st_mode));
  }
  if (XySendBlock(s, x, x.xyBlock, 0, kShortBlock) != 0) return -1;
  // A header is answered with ACK and at once "C" (or NAK) for the file's data. Read as the first
  // block's answer, that "C" sent the block twice, and from then on every block went out before
  // the receiver's answer to the last one (a receiver that purges after its ACK then loses the
  // start of each block). The pacing pause lets it arrive before the first block's look at the
  // waiting input; with pacing off it is awaited instead, a second at most, and taken. A receiver
  // that refuses the file answers with CAN instead: two in a row make the file's start character
  // CAN, which fails the file at once ("Receiver canceled").
  if (path[0] != '\0' && !x.xyStreaming && s.options.pacingOff) {
    uint32_t until = DeadlineAfter(s, kHeaderAnswerWaitMs);
    for (int c, previous = 0; !DeadlinePassed(s, until) && (c = CommGetByte(s, kHeaderAnswerWaitMs)) != -1;
         previous = c) {
      if (c == kStartCrc || c == kNak) break;
      if (c == kCan && previous == kCan) {
        x.startCharacter = kCan;
        break;
      }
    }
  }
  return 0;
}

int XySendFile(Session& s, XyState& x, const char* path, int start) {
  uint16_t blockSize = x.xyOneK ? kLongBlock : kShortBlock;
  x.xySendFile = std::fopen(path, "rb");
  if (!x.xySendFile) {
    ReportFileFailed(s);
    return 0;  // the session reports it done as well and goes on with the next file
  }
  struct stat st {};
  uint32_t length = 0;
  if (fstat(fileno(x.xySendFile), &st) == 0 && st.st_size > 0)
    length = st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
  ReportFileSize(s, length);
  if (start == kCan) {
    ReportStatus(s, "Receiver canceled");
    std::fclose(x.xySendFile);
    x.xySendFile = nullptr;
    return -1;
  }
  UseCheckMethodOf(x, start);
  uint16_t number = 0;
  // The blocks count whole, padding included; the host is told the file's bytes among them, so a
  // 1,000-byte file in one 1,024-byte block ends at 1,000.
  uint64_t sent = 0;
  while (sent < length && !s.cancelRequested) {
    blockSize = XyNextBlockSize(blockSize, static_cast<uint32_t>(sent), length);
    std::memset(x.xyBlock, kSub, blockSize);
    if (std::fread(x.xyBlock, 1, blockSize, x.xySendFile) == 0) break;
    ++number;
    if (XySendBlock(s, x, x.xyBlock, number, blockSize) != 0) {
      std::fclose(x.xySendFile);
      x.xySendFile = nullptr;
      return -1;
    }
    sent += blockSize;
    ReportProgress(s, static_cast<uint32_t>(std::min<uint64_t>(sent, length)), blockSize);
  }
  std::fclose(x.xySendFile);
  x.xySendFile = nullptr;
  // EOT says the file is complete: never after a cancel or a read that ended early, or the
  // receiver would store a cut file as done. The session's abort sequence tells it instead.
  if (sent < length) return -1;
  CommWaitDrained(s);
  for (int i = 0; i < kXyEotTries; ++i) {
    CommPutByte(s, kEot);
    int answer = AwaitEotAnswer(s);
    if (answer == kAck) return 0;
    if (answer == kCan) {
      ReportStatus(s, "Receiver canceled");
      return -1;
    }
  }
  Error(s, "No ACK on EOT");
  return -1;
}

int XySendSession(Session& s, XyState& x) {
  for (;;) {
    x.xySendName[0] = x.xySendPath[0] = '\0';
    GetNextOutgoingFile(s, x.xySendName, kSendNameSize, x.xySendPath, kSendNameSize);
    if (x.xySendName[0] == '\0') break;
    x.startCharacter = TakeWaitingStartCharacter(s);
    if (x.startCharacter == 0) x.startCharacter = AwaitStartCharacter(s);
    if (s.cancelRequested) break;
    UseCheckMethodOf(x, x.startCharacter);  // the header goes with the file's check method
    if (x.xyStreaming && x.startCharacter == kStartCrc) {
      // A receiver that asks with "C" acknowledges every block and cannot take a stream: streamed
      // at, it reads the next file's blocks as this file's. YModem, with an ACK per block, from
      // here to the end of the session.
      x.xyStreaming = 0;
      ReportStatus(s, "Receiver asked with C, not G: YModem with an ACK per block");
    }
    StartFileClock(s);
    if (x.xyBatch && XySendHeader(s, x, x.xySendPath) != 0) return -1;
    if (XySendFile(s, x, x.xySendPath, x.startCharacter) != 0) {
      ReportFileFailed(s);
      return -1;
    }
    ReportFileDone(s);
  }
  if (!x.xyBatch || s.cancelRequested) return 0;
  x.startCharacter = AwaitStartCharacter(s);
  if (x.startCharacter == kStartCrc || x.startCharacter == kStartStreaming) {
    // Streaming takes no ACK for it. The session's end lets the header drain before it puts the
    // port back, and its purge leaves a pty's buffer alone, so there is nothing to wait for here
    // (the second of quiet once waited for cost YModem-G 4% of a 256 KiB transfer at 115,200).
    XySendHeader(s, x, "");
    CommWaitDrained(s);
  }
  return 0;
}

namespace {
uint16_t RunSender(Session& s, uint16_t useCrc, uint16_t oneK, uint16_t batch, uint16_t streaming) {
  XyState x;
  x.xyUseCrc = useCrc;
  x.xyOneK = oneK;
  x.xyBatch = batch;
  x.xyStreaming = streaming;
  return static_cast<uint16_t>(XySendSession(s, x));
}
}  // namespace

uint16_t XModemSend(Session& s) { return RunSender(s, 0, 0, 0, 0); }
uint16_t XModemCrcSend(Session& s) { return RunSender(s, 1, 0, 0, 0); }
uint16_t XModem1KSend(Session& s) { return RunSender(s, 1, 1, 0, 0); }
uint16_t YModemSend(Session& s) { return RunSender(s, 1, 1, 1, 0); }
uint16_t YModemGSend(Session& s) { return RunSender(s, 1, 1, 1, 1); }

}  // namespace tarsel
