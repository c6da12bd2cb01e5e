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

int ZmGetReceiverInit(Session& s, ZmState& z) {
  int timeouts = 0;
  for (int i = 0; i < kZmReceiverInitHeaders; ++i) {
    switch (ZmReadHeader(s, z, z.rxHeader)) {
      case ZRINIT:
        // Flags and buffer size matter only to a host that asked for streaming (ZmSendFiles).
        z.receiverStreams = (z.rxHeader[ZF0] & (CANFDX | CANOVIO)) == (CANFDX | CANOVIO) && z.rxHeader[ZP0] == 0 &&
                            z.rxHeader[ZP1] == 0;
        return 0;
      case ZmTimeout:
        // A ZRINIT damaged on the line leaves the hunt empty-handed, and the receiver repeats it
        // only after a timeout of the same length as ours: ask again a few times before giving up,
        // or one lost header between two files would fail the batch.
        if (++timeouts >= kZmReceiverInitTimeouts) return -1;
        ZmStorePosition(z, 0);
        ZmSendHexHeader(s, z, ZRQINIT, z.txHeader);
        break;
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

int ZmGetSyncReply(Session& s, ZmState& z) {
  int timeouts = 0;
  for (;;) {
    int h = ZmReadHeader(s, z, z.rxHeader);
    switch (h) {
      case ZmTimeout:
        ReportStatus(s, kZmTimeoutStatus);
        if (++timeouts > kZmSyncTimeouts) {
          ReportStatus(s, kZmErrorStatus);
          return -1;
        }
        break;
      case ZRINIT:
        return ZRINIT;
      case ZACK:
        ReportStatus(s, "");
        if (z.rxPosition == z.txPosition) return ZACK;
        break;  // stale: an answer to an earlier sync point
      case ZSKIP:
        ReportStatus(s, kZmSkippingText);
        return ZSKIP;
      case ZRPOS:
        SeekSendFile(z, z.rxPosition);
        if (z.windowSize == 0 || z.windowSize > kZmResendWindowCap) z.windowSize = kZmResendWindowCap;
        z.txPosition = z.syncPosition = z.rxPosition;
        ReportProgress(s, static_cast<uint32_t>(z.txPosition), 0);
        ReportStatus(s, kZmErrorCountText);
        ReportStatus(s, kZmResendingText);
        CommPurgeOutput(s);
        return ZRPOS;
      case ZABORT:
      case ZFIN:
      case ZCAN:
        ReportStatus(s, kZmErrorStatus);
        return -1;
      default:
        ReportStatus(s, kZmUnknownPacketText);
        ZmSendBinaryHeader(s, z, ZNAK, z.txHeader);
    }
  }
}

int ZmSendFileData(Session& s, ZmState& z) {
  uint16_t blockLength = kZmMaxSubpacket;
  uint16_t goodBlocks = 0;
  enum class Step { kReply, kDrain, kNewFrame, kBlock, kEndOfFile };
  Step step = CommInputPending(s) ? Step::kReply : Step::kNewFrame;
  for (;;) {
    switch (step) {
      case Step::kReply:
        switch (ZmGetSyncReply(s, z)) {
          case ZRINIT: return 0;  // the receiver has the whole file
          case ZACK: step = Step::kDrain; break;
          case ZSKIP: return ZSKIP;
          case ZRPOS:
            blockLength = std::max<uint16_t>(blockLength / 2, kZmMinBlockLength);
            goodBlocks = 0;
            step = Step::kDrain;
            break;
          default: return -1;
        }
        break;

      case Step::kDrain:
        step = Step::kNewFrame;
        while (CommInputPending(s)) {
          int c = CommGetByte(s, z.pollMs);
          if (c == CAN || c == ZPAD) {
            step = Step::kReply;
            break;
          }
        }
        break;

      case Step::kNewFrame:
        ZmStorePosition(z, static_cast<uint32_t>(z.txPosition));
        ZmSendBinaryHeader(s, z, ZDATA, z.txHeader);
        step = Step::kBlock;
        break;

      case Step::kBlock: {
        if (s.cancelRequested) {
          ZmSendCancel(s);
          return -1;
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
        ReportProgress(s, static_cast<uint32_t>(z.txPosition), blockLength);
        if (goodBlocks > 5) blockLength = std::min<uint16_t>(static_cast<uint16_t>(blockLength * 2), kZmMaxSubpacket);
        ++goodBlocks;
        if (end == ZCRCW) {
          step = Step::kReply;
          break;
        }
        step = end == ZCRCG ? Step::kBlock : Step::kEndOfFile;
        while (CommInputPending(s)) {
          int c = CommGetByte(s, z.pollMs);
          if (c == CAN || c == ZPAD) {  // the receiver interrupts the stream
            CommPurgeOutput(s);
            step = Step::kReply;
            break;
          }
        }
        break;
      }

      case Step::kEndOfFile:
        ZmStorePosition(z, static_cast<uint32_t>(z.txPosition));
        ZmSendBinaryHeader(s, z, ZEOF, z.txHeader);
        switch (ZmGetSyncReply(s, z)) {
          case ZRINIT: return 0;
          case ZACK: break;  // ZEOF again
          case ZSKIP:
            ReportStatus(s, kZmSkippingAtEofText);
            return ZSKIP;
          case ZRPOS: step = CommInputPending(s) ? Step::kReply : Step::kNewFrame; break;
          default: return -1;
        }
        break;
    }
  }
}

void ZmFinishSend(Session& s, ZmState& z) {
  for (;;) {
    ZmStorePosition(z, 0);
    ZmSendHexHeader(s, z, ZFIN, z.txHeader);
    int h = ZmReadHeader(s, z, z.rxHeader);
    if (h == ZFIN) {
      CommPutByte(s, 'O');
      CommPutByte(s, 'O');
      CommWaitDrained(s);
      return;
    }
    if (h == ZCAN || h == ZmTimeout) return;
  }
}

uint16_t ZModemSend(Session& s) {
  ZmState z;
  z.pollMs = ZmPollMs(s.port.portBaudRate);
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
    ReportFileSize(s, static_cast<uint32_t>(length));
    z.windowSize = ZmWindowSizeFor(length, z.windowSize);
    ZmBuildFileInfo(z, path, length, st.st_mtime > 0 ? static_cast<uint64_t>(st.st_mtime) : 0);
    if (s.zmSendFileMode) ZmAddFileMode(z, static_cast<uint32_t>(st.st_mode));
    ZmStorePosition(z, 0);
    ZmSendHexHeader(s, z, ZRQINIT, z.txHeader);
    if (ZmGetReceiverInit(s, z) != 0) {
      CloseSendFile(z);
      return kFail;
    }
    // A host that asked for it (--zmodem-window=receiver) gets no forced sync points for a receiver
    // that takes a whole stream: a ZACK round trip every 8 KiB left the line idle a tenth of the
    // time at 921,600 baud. A resend request still sets a 2 KiB window for the rest of the file.
    if (s.zmodemWindowFromReceiver && z.receiverStreams) z.windowSize = 0;

    bool sendHeader = true;
    int headerRepeats = 0;
    for (bool fileOver = false; !fileOver;) {
      if (sendHeader) {
        if (s.cancelRequested) {
          ZmSendCancel(s);
          CloseSendFile(z);
          return kFail;
        }
        ZmStorePosition(z, 0);  // no conversion or management options
        ZmSendBinaryHeader(s, z, ZFILE, z.txHeader);
        ZmSendDataSubpacket(s, z, z.txBuffer, kZmMaxSubpacket, ZCRCW);
      }
      sendHeader = true;
      switch (ZmReadHeader(s, z, z.rxHeader)) {
        case ZRINIT:
          // The receiver did not take the file header, or this ZRINIT answered our ZRQINIT and
          // the answer to the file header is still on its way. A '*' in what follows means
          // another header is coming: read it instead of sending the file header again.
          for (;;) {
            int c = CommGetByte(s, std::max<uint16_t>(z.pollMs, kZmHeaderFollowMs));
            if (c == -1 || c == 0) break;
            if (c == ZPAD) {
              sendHeader = false;
              break;
            }
          }
          break;
        case ZSKIP:
          fileOver = true;
          break;
        case ZRPOS: {
          SeekSendFile(z, z.rxPosition);
          z.txPosition = z.rxPosition;
          z.syncPosition = static_cast<int32_t>(static_cast<uint32_t>(z.rxPosition) - 1);  // no sync block at first
          ReportProgress(s, static_cast<uint32_t>(z.txPosition), 0);
          CommPurgeInput(s);
          int r = ZmSendFileData(s, z);
          if (r == 0) ReportFileDone(s);
          else ReportFileFailed(s);
          fileOver = true;
          break;
        }
        case ZNAK:
        case ZmError:
          // The receiver asks for the file header again (its subpacket was damaged), or its
          // answer was: send the header again, a bounded number of times.
          if (++headerRepeats < kZmFileHeaderRepeats) break;
          [[fallthrough]];
        default:
          ReportFileFailed(s);
          fileOver = true;
      }
    }
    CloseSendFile(z);
  }
}

}  // namespace tarsel
