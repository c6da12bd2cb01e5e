// ZModem sender: batch, start-up, streaming with adaptive subpacket length, finishing.
#include "zmodem/zmodem_sender.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"

namespace tarsel {

using namespace zm;

namespace {

constexpr uint16_t kFail = 0xFFFF;

void CloseSendFile(ZmState& z) {
  if (z.txFile) std::fclose(z.txFile);
  z.txFile = nullptr;
}

// Positions the file at `position` from a clean state (end-of-file and error flags cleared).
void SeekSendFile(ZmState& z, int32_t position) {
  std::rewind(z.txFile);
  std::fseek(z.txFile, position, SEEK_SET);
}

// A position the receiver asked for that lies inside the file (its end included). Anything else
// is refused: a seek past the end would send nothing and end the file as done.
bool PositionInFile(const ZmState& z, int32_t position) { return position >= 0 && position <= z.txFileLength; }

// The file fails because the receiver asked for a position it does not have: say so.
void ReportPositionPastEnd(Session& s, const ZmState& z, int32_t position) {
  char text[128];
  std::snprintf(text, sizeof text, "The receiver asked for position %ld, past the end of the file (%lld bytes)",
                static_cast<long>(position), static_cast<long long>(z.txFileLength));
  ReportStatus(s, text);
}

// With the host's extensions the progress counts what has left the output queue (never less than
// the receiver has confirmed): a stream into a receiver that has died stops counting where the
// line stopped taking it.
uint32_t ProgressPosition(Session& s, const ZmState& z) {
  if (!z.extensions) return static_cast<uint32_t>(z.txPosition);
  const SerialPort& p = s.port;
  const int64_t queued = static_cast<int64_t>(p.txTail - p.txHead + p.kernelOut);
  return static_cast<uint32_t>(std::max<int64_t>(z.confirmedPosition, z.txPosition - queued));
}

void HeardReceiver(Session& s, ZmState& z) { z.lastAnswerTick = s.clock->TickCount(); }

// Reads what is waiting on the reverse channel: true at a CAN or '*', with which the receiver
// interrupts the stream (the rest of its header is read by the header hunt); other bytes are dropped.
bool ReceiverInterrupts(Session& s, const ZmState& z) {
  while (CommInputPending(s)) {
    int c = CommGetByte(s, z.pollMs);
    if (c == CAN || c == ZPAD) return true;
  }
  return false;
}

}  // namespace

uint16_t ZmPollMs(uint32_t portBaudRate) {
  if (portBaudRate == 0) return 58;
  return static_cast<uint16_t>(std::clamp<uint32_t>(61440 / portBaudRate, 10, 58));
}

uint16_t ZmWindowSizeFor(uint64_t length, uint16_t current) {
  if (length <= 4096) return 1024;
  if (length <= 8192) return 2048;
  if (length <= 16384) return 4096;
  return current;
}

void ZmBuildFileInfo(ZmState& z, const char* path, uint64_t length, uint64_t mtime) {
  std::memset(z.txBuffer, 0, sizeof z.txBuffer);
  const char* name = LastPathComponent(path);
  int n = std::snprintf(reinterpret_cast<char*>(z.txBuffer), sizeof z.txBuffer, "%s %llu %llo", name,
                        static_cast<unsigned long long>(length), static_cast<unsigned long long>(mtime));
  size_t nameLength = std::strlen(name);
  if (n > 0 && nameLength < sizeof z.txBuffer) z.txBuffer[nameLength] = 0;  // the space after the name
}

uint16_t ZmFileInfoLength(const ZmState& z) {
  const char* info = reinterpret_cast<const char*>(z.txBuffer);
  size_t at = strnlen(info, sizeof z.txBuffer) + 1;  // the name and its NUL
  if (at < sizeof z.txBuffer) at += strnlen(info + at, sizeof z.txBuffer - at) + 1;  // the text and its NUL
  return static_cast<uint16_t>(std::min(at, sizeof z.txBuffer));
}

void ZmAddFileMode(ZmState& z, uint32_t mode) {
  char* info = reinterpret_cast<char*>(z.txBuffer);
  size_t at = strnlen(info, sizeof z.txBuffer) + 1;  // past the name's NUL
  if (at >= sizeof z.txBuffer) return;
  at += strnlen(info + at, sizeof z.txBuffer - at);
  char text[16];
  int n = std::snprintf(text, sizeof text, " %o", mode);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof z.txBuffer - at) return;  // no room: left out
  std::memcpy(info + at, text, static_cast<size_t>(n) + 1);
}

void ZmSendCancel(Session& s) {
  for (int i = 0; i < 10; ++i) CommPutByte(s, CAN);
  for (int i = 0; i < 10; ++i) CommPutByte(s, 0x08);
  CommWaitDrained(s);
}

int ZmGetReceiverInit(Session& s, ZmState& z, bool firstStart) {
  // A host that gave a start timeout decides how long the first start-up waits for a receiver (0:
  // until it stops the session).
  const bool hostTimed = firstStart && z.startTimeoutS >= 0;
  const uint32_t deadline =
      hostTimed && z.startTimeoutS > 0 ? DeadlineAfter(s, static_cast<uint32_t>(z.startTimeoutS) * 1000) : kDeadlineNever;
  const int headers = z.extensions ? kZmReceiverInitHeadersLong : kZmReceiverInitHeaders;
  int timeouts = 0;
  for (int i = 0; i < headers; ++i) {
    ZmHeader h = ZmReadHeader(s, z, z.rxHeader);
    switch (h.kind) {
      case ZmHeaderKind::kTimeout:
        // A ZRINIT damaged on the line leaves the hunt empty-handed, and the receiver repeats it
        // only after a timeout of the same length as ours: ask again a few times before giving up,
        // or one lost header between two files would fail the batch.
        if (hostTimed) {
          if (s.cancelRequested || (deadline != kDeadlineNever && DeadlinePassed(s, deadline))) return -1;
          --i;  // waiting for a receiver to start is no wrong answer
        } else if (++timeouts >= kZmReceiverInitTimeouts) {
          return -1;
        }
        ZmStorePosition(z, 0);
        ZmSendHexHeader(s, z, ZRQINIT, z.txHeader);
        continue;
      case ZmHeaderKind::kCancelled:
        return -1;
      case ZmHeaderKind::kError:
        ZmSendHexHeader(s, z, ZNAK, z.txHeader);
        continue;
      case ZmHeaderKind::kFrame:
        break;
    }
    switch (h.type) {
      case ZRINIT:
        HeardReceiver(s, z);
        // Flags and buffer size matter only to a host that asked for streaming (ZmSendFiles).
        z.receiverStreams = (z.rxHeader[ZF0] & (CANFDX | CANOVIO)) == (CANFDX | CANOVIO) && z.rxHeader[ZP0] == 0 &&
                            z.rxHeader[ZP1] == 0;
        // A receiver that asks for every control character escaped is on a line that eats them
        // (raw NULs of the file header went missing): it gets them escaped, and raw ones from it
        // are noise.
        if (z.rxHeader[ZF0] & ESCCTL) z.escapeAllControls = 1;
        return 0;
      case ZCAN:
        return -1;
      case ZCHALLENGE:
        ZmStorePosition(z, static_cast<uint32_t>(z.rxPosition));
        ZmSendBinaryHeader(s, z, ZACK, z.txHeader);
        break;
      case ZCOMMAND:
        ZmStorePosition(z, 0);
        ZmSendBinaryHeader(s, z, ZRQINIT, z.txHeader);
        break;
      default:
        ZmSendHexHeader(s, z, ZNAK, z.txHeader);
    }
  }
  return -1;
}

ZmReply ZmGetSyncReply(Session& s, ZmState& z) {
  int timeouts = 0;
  for (;;) {
    ZmHeader h = ZmReadHeader(s, z, z.rxHeader);
    switch (h.kind) {
      case ZmHeaderKind::kTimeout:
        ReportStatus(s, kZmTimeoutStatus);
        if (++timeouts > kZmSyncTimeouts) {
          ReportStatus(s, kZmErrorStatus);
          if (z.extensions) {  // say what happened, and since when
            char text[96];
            std::snprintf(text, sizeof text, "The receiver stopped answering: nothing from it for %u s",
                          static_cast<unsigned>((s.clock->TickCount() - z.lastAnswerTick) / 1000));
            ReportStatus(s, text);
          }
          return ZmReply::kFailed;
        }
        continue;
      case ZmHeaderKind::kCancelled:
        ReportStatus(s, kZmErrorStatus);
        return ZmReply::kFailed;
      case ZmHeaderKind::kError:
        ReportStatus(s, kZmUnknownPacketText);
        ZmSendBinaryHeader(s, z, ZNAK, z.txHeader);
        continue;
      case ZmHeaderKind::kFrame:
        HeardReceiver(s, z);
        break;
    }
    switch (h.type) {
      case ZRINIT:
        return ZmReply::kInit;
      case ZACK:
        ReportStatus(s, "");
        if (z.rxPosition == z.txPosition) {
          z.confirmedPosition = z.rxPosition;
          return ZmReply::kAck;
        }
        break;  // stale: an answer to an earlier sync point
      case ZSKIP:
        ReportStatus(s, kZmSkippingText);
        return ZmReply::kSkip;
      case ZRPOS:
        if (!PositionInFile(z, z.rxPosition)) {
          ReportPositionPastEnd(s, z, z.rxPosition);
          return ZmReply::kFailed;
        }
        SeekSendFile(z, z.rxPosition);
        z.confirmedPosition = z.rxPosition;
        if (z.windowSize == 0 || z.windowSize > kZmResendWindowCap) z.windowSize = kZmResendWindowCap;
        z.txPosition = z.syncPosition = z.rxPosition;
        ReportProgress(s, static_cast<uint32_t>(z.txPosition), 0);
        ReportStatus(s, kMarkErrorCount);
        ReportStatus(s, kZmResendingText);
        CommPurgeOutput(s);
        return ZmReply::kResend;
      case ZABORT:
      case ZFIN:
      case ZCAN:
        ReportStatus(s, kZmErrorStatus);
        return ZmReply::kFailed;
      default:
        ReportStatus(s, kZmUnknownPacketText);
        ZmSendBinaryHeader(s, z, ZNAK, z.txHeader);
    }
  }
}

ZmFileEnd ZmSendFileData(Session& s, ZmState& z) {
  uint16_t blockLength = kZmMaxSubpacket;
  uint16_t goodBlocks = 0;
  enum class Step { kReply, kDrain, kNewFrame, kBlock, kEndOfFile };
  Step step = CommInputPending(s) ? Step::kReply : Step::kNewFrame;
  for (;;) {
    switch (step) {
      case Step::kReply:
        switch (ZmGetSyncReply(s, z)) {
          case ZmReply::kInit:  // the receiver has the whole file
            z.confirmedPosition = z.txPosition;
            return ZmFileEnd::kDone;
          case ZmReply::kAck: step = Step::kDrain; break;
          case ZmReply::kSkip: return ZmFileEnd::kSkipped;
          case ZmReply::kResend:
            blockLength = std::max<uint16_t>(blockLength / 2, kZmMinBlockLength);
            goodBlocks = 0;
            step = Step::kDrain;
            break;
          case ZmReply::kFailed: return ZmFileEnd::kFailed;
        }
        break;

      case Step::kDrain:
        step = ReceiverInterrupts(s, z) ? Step::kReply : Step::kNewFrame;
        break;

      case Step::kNewFrame:
        ZmStorePosition(z, static_cast<uint32_t>(z.txPosition));
        ZmSendBinaryHeader(s, z, ZDATA, z.txHeader);
        step = Step::kBlock;
        break;

      case Step::kBlock: {
        if (s.cancelRequested) {
          ZmSendCancel(s);
          return ZmFileEnd::kFailed;
        }
        uint16_t n = static_cast<uint16_t>(std::fread(z.txBuffer, 1, blockLength, z.txFile));
        int end;
        if (n < blockLength) {
          end = ZCRCE;  // end of file
        } else if (z.txPosition == z.syncPosition) {
          end = ZCRCW;  // the first full block after a resend request
        } else if (z.windowSize != 0) {
          z.windowCount = static_cast<uint16_t>(z.windowCount + n);
          if (z.windowCount >= z.windowSize) {
            z.windowCount = 0;
            end = ZCRCW;
          } else {
            end = ZCRCG;
          }
        } else {
          end = ZCRCG;
        }
        ZmSendDataSubpacket(s, z, z.txBuffer, n, end);
        z.txPosition += n;
        ReportProgress(s, ProgressPosition(s, z), blockLength);
        if (goodBlocks > 5) blockLength = std::min<uint16_t>(static_cast<uint16_t>(blockLength * 2), kZmMaxSubpacket);
        ++goodBlocks;
        if (end == ZCRCW) {
          step = Step::kReply;
        } else if (z.extensions && s.port.txJammed) {
          // The line has not taken the stream for a while: the receiver has stopped reading. Wait
          // for its answer instead of queueing the rest of the file for nobody.
          step = Step::kReply;
        } else if (ReceiverInterrupts(s, z)) {
          CommPurgeOutput(s);  // what is still queued of the stream is not wanted
          step = Step::kReply;
        } else {
          step = end == ZCRCG ? Step::kBlock : Step::kEndOfFile;
        }
        break;
      }

      case Step::kEndOfFile:
        ZmStorePosition(z, static_cast<uint32_t>(z.txPosition));
        ZmSendBinaryHeader(s, z, ZEOF, z.txHeader);
        switch (ZmGetSyncReply(s, z)) {
          case ZmReply::kInit:
            z.confirmedPosition = z.txPosition;
            return ZmFileEnd::kDone;
          case ZmReply::kAck: break;  // ZEOF again
          case ZmReply::kSkip:
            ReportStatus(s, kZmSkippingAtEofText);
            return ZmFileEnd::kSkipped;
          case ZmReply::kResend: step = CommInputPending(s) ? Step::kReply : Step::kNewFrame; break;
          case ZmReply::kFailed: return ZmFileEnd::kFailed;
        }
        break;
    }
  }
}

void ZmFinishSend(Session& s, ZmState& z) {
  for (;;) {
    ZmStorePosition(z, 0);
    ZmSendHexHeader(s, z, ZFIN, z.txHeader);
    ZmHeader h = ZmReadHeader(s, z, z.rxHeader);
    switch (h.kind) {
      case ZmHeaderKind::kTimeout:
      case ZmHeaderKind::kCancelled:
        return;
      case ZmHeaderKind::kError:
        continue;
      case ZmHeaderKind::kFrame:
        break;
    }
    if (h.type == ZFIN) {
      CommPutByte(s, 'O');
      CommPutByte(s, 'O');
      CommWaitDrained(s);
      return;
    }
    if (h.type == ZCAN) return;
  }
}

uint16_t ZModemSend(Session& s) {
  ZmState z;
  ZmTakeOptions(s, z);
  z.pollMs = ZmPollMs(s.port.portBaudRate);
  // A ZRQINIT and the receiver's ZRINIT come before the next file header: before every file as
  // designed; with the host's extensions once a session, as other senders do (a receiver between
  // two files takes only ZFILE, ZSINIT or ZFIN), and again only after a file that left the
  // receiver in a state we do not know.
  bool needStartUp = true;
  bool firstStart = true;
  for (;;) {
    char name[kZmSendNameSize] = {};
    char path[kZmSendNameSize] = {};
    GetNextOutgoingFile(s, name, sizeof name, path, sizeof path);
    if (path[0] == '\0') {  // the host names no further file
      ZmFinishSend(s, z);
      return 0;
    }
    z.txFile = std::fopen(path, "rb");
    ZmUseFileBuffer(z, z.txFile);
    if (!z.txFile) {
      // The host named a file that cannot be read (it may have vanished after the host checked
      // it): that file failed. The batch still ends here, with ZFIN, as for the end of the list.
      ReportFileFailed(s);
      ZmFinishSend(s, z);
      return 0;
    }
    struct stat st = {};
    fstat(fileno(z.txFile), &st);
    uint64_t length = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    z.txFileLength = static_cast<int64_t>(length);
    z.confirmedPosition = 0;
    ReportFileSize(s, static_cast<uint32_t>(length));
    z.windowSize = ZmWindowSizeFor(length, z.windowSize);
    ZmBuildFileInfo(z, path, length, st.st_mtime > 0 ? static_cast<uint64_t>(st.st_mtime) : 0);
    if (s.options.zm.sendFileMode) ZmAddFileMode(z, static_cast<uint32_t>(st.st_mode));
    if (needStartUp || !z.extensions) {
      ZmStorePosition(z, 0);
      ZmSendHexHeader(s, z, ZRQINIT, z.txHeader);
      if (ZmGetReceiverInit(s, z, firstStart) != 0) {
        CloseSendFile(z);
        return kFail;
      }
      firstStart = false;
      needStartUp = false;
    }
    // A host that asked for it (--zmodem-window=receiver) gets no forced sync points for a receiver
    // that takes a whole stream: a ZACK round trip every 8 KiB left the line idle a tenth of the
    // time at 921,600 baud. A resend request still sets a 2 KiB window for the rest of the file.
    if (s.options.zm.windowFromReceiver && z.receiverStreams) z.windowSize = 0;
    // The file header: the whole 1 KiB as designed; with the extensions only what the information
    // holds (name, NUL, text, NUL), which a noisy line damages far less often.
    const uint16_t infoLength = z.extensions ? ZmFileInfoLength(z) : kZmMaxSubpacket;
    const int headerRepeats = z.extensions ? kZmFileHeaderRepeatsLong : kZmFileHeaderRepeats;
    const int headerTimeouts = z.extensions ? kZmFileHeaderTimeoutsLong : 1;

    bool sendHeader = true;
    int repeats = 0, timeouts = 0;
    // The file failed: the reason (the last status) was given, the host is told.
    auto fileFailed = [&] {
      if (z.extensions) ReportProgress(s, static_cast<uint32_t>(z.confirmedPosition), 0);
      ReportFileFailed(s);
      needStartUp = true;
    };
    for (bool fileOver = false; !fileOver;) {
      if (sendHeader) {
        if (s.cancelRequested) {
          ZmSendCancel(s);
          CloseSendFile(z);
          return kFail;
        }
        ZmStorePosition(z, 0);  // no conversion or management options
        ZmSendBinaryHeader(s, z, ZFILE, z.txHeader);
        ZmSendDataSubpacket(s, z, z.txBuffer, infoLength, ZCRCW);
      }
      sendHeader = true;
      ZmHeader h = ZmReadHeader(s, z, z.rxHeader);
      switch (h.kind) {
        case ZmHeaderKind::kError:
          // The answer could not be read: send the header again, a bounded number of times.
          if (++repeats >= headerRepeats) {
            if (z.extensions) ReportStatus(s, kZmHeaderNotTakenText);
            fileFailed();
            fileOver = true;
          }
          continue;
        case ZmHeaderKind::kTimeout:
          // With the extensions a lost answer (or a lost header) is asked for again a few times.
          if (++timeouts < headerTimeouts) continue;
          if (z.extensions) ReportStatus(s, kZmHeaderNoAnswerText);
          fileFailed();
          fileOver = true;
          continue;
        case ZmHeaderKind::kCancelled:
          fileFailed();
          fileOver = true;
          continue;
        case ZmHeaderKind::kFrame:
          HeardReceiver(s, z);
          break;
      }
      switch (h.type) {
        case ZRINIT:
          // The receiver did not take the file header, or this ZRINIT answered our ZRQINIT and
          // the answer to the file header is still on its way. A '*' in what follows means
          // another header is coming: read it instead of sending the file header again.
          if (z.rxHeader[ZF0] & ESCCTL) z.escapeAllControls = 1;
          for (;;) {
            int c = CommGetByte(s, std::max<uint16_t>(z.pollMs, kZmHeaderFollowMs));
            if (c == -1 || c == 0) break;
            if (c == ZPAD) {
              sendHeader = false;
              break;
            }
          }
          // Each file header the receiver did not take counts as a repeat with the extensions: a
          // receiver that keeps answering so never takes it.
          if (sendHeader && z.extensions && ++repeats >= headerRepeats) {
            ReportStatus(s, kZmHeaderNotTakenText);
            fileFailed();
            fileOver = true;
          }
          break;
        case ZSKIP:
          fileOver = true;
          break;
        case ZRPOS: {
          if (!PositionInFile(z, z.rxPosition)) {
            // Never a seek past the end: that file fails, and the next one starts afresh.
            ReportPositionPastEnd(s, z, z.rxPosition);
            fileFailed();
            fileOver = true;
            break;
          }
          SeekSendFile(z, z.rxPosition);
          z.txPosition = z.rxPosition;
          z.confirmedPosition = z.rxPosition;
          z.syncPosition = static_cast<int32_t>(static_cast<uint32_t>(z.rxPosition) - 1);  // no sync block at first
          ReportProgress(s, static_cast<uint32_t>(z.txPosition), 0);
          CommPurgeInput(s);
          switch (ZmSendFileData(s, z)) {
            case ZmFileEnd::kDone:
              // The progress counted what left the queue; the receiver has confirmed it all now.
              if (z.extensions) ReportProgress(s, static_cast<uint32_t>(z.confirmedPosition), 0);
              ReportFileDone(s);
              break;
            case ZmFileEnd::kSkipped: ReportFileFailed(s); break;
            case ZmFileEnd::kFailed: fileFailed(); break;
          }
          fileOver = true;
          break;
        }
        case ZNAK:
          // The receiver asks for the file header again (its subpacket was damaged): send the
          // header again, a bounded number of times.
          if (++repeats < headerRepeats) break;
          if (z.extensions) ReportStatus(s, kZmHeaderNotTakenText);
          [[fallthrough]];
        default:
          fileFailed();
          fileOver = true;
      }
    }
    CloseSendFile(z);
  }
}

}  // namespace tarsel
