// ZModem receiver: start-up, one file with resume, finishing.
#include "zmodem/zmodem_receiver.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/received_file.h"
#include "shell/serial_port.h"
#include "zmodem/zmodem_sender.h"

namespace tarsel {

using namespace zm;

namespace {

constexpr uint16_t kFail = 0xFFFF;

// The header bytes of the start-up header (ZRINIT, or ZSKIP after a failed file).
void StoreInitHeader(ZmState& z) {
  z.txHeader[ZP0] = 0;  // buffer size 0: the sender may stream without limit
  z.txHeader[ZP1] = 0;
  z.txHeader[ZF1] = 0;
  z.txHeader[ZF0] = CANFDX | CANOVIO;
}

// The information text after the name: "%ld%lo%o" (length, time in octal, mode in octal).
// Fields that are missing keep their defaults (mode -1: none).
void ParseFileInfoText(const char* text, int32_t& length, long& time, long& mode) {
  const char* p = text;
  char* end = nullptr;
  long len = std::strtol(p, &end, 10);
  if (end == p) return;
  length = static_cast<int32_t>(len < 0 ? 0 : len > INT32_MAX ? INT32_MAX : len);
  p = end;
  unsigned long t = std::strtoul(p, &end, 8);
  if (end == p) return;
  time = static_cast<long>(t);
  p = end;
  unsigned long m = std::strtoul(p, &end, 8);
  if (end != p) mode = static_cast<long>(m & 07777);
}

// What the stream brings after the subpacket about to be read, for its read hint (see
// ZmState::rxStreamAhead), when the last one said the frame goes on: no more than the line
// carries in kZmStreamAheadMs, no more than the announced rest of the file, and not past the
// point where the sender last stopped for a ZACK, counted from the frame's start (`run` bytes in)
// and measured in the same frame or an earlier one (`syncRun`; 0 while none was seen). A hint that
// reaches further would make the wait sleep for bytes that do not come.
uint32_t StreamAhead(const Session& s, const ZmState& z, uint32_t run, uint32_t syncRun) {
  const uint64_t bytesPerSecond = s.port.portBaudRate >= 10 ? s.port.portBaudRate / 10 : 11520;
  int64_t ahead = static_cast<int64_t>(bytesPerSecond * kZmStreamAheadMs / 1000) - (kZmMaxSubpacket + 4);
  ahead = std::min<int64_t>(ahead, kZmStreamAheadMax);
  if (z.announcedSize != static_cast<int32_t>(unannouncedSize))
    ahead = std::min<int64_t>(ahead, static_cast<int64_t>(z.announcedSize) - z.fileBytes - kZmMaxSubpacket);
  if (syncRun > 0) ahead = std::min<int64_t>(ahead, static_cast<int64_t>(syncRun) - run - kZmMaxSubpacket);
  return ahead > 0 ? static_cast<uint32_t>(ahead) : 0;
}

}  // namespace

void ZmSendBreak(Session& s) {
  DelayMs(s, 1000);
  CommSetBreak(s, 1);
  DelayMs(s, 1000);
  CommSetBreak(s, 0);
}

void ZmSendAttention(Session& s, const char* attention) {
  for (const char* p = attention; *p; ++p) {
    uint8_t c = static_cast<uint8_t>(*p);
    if (c == 0xDD) ZmSendBreak(s);
    else if (c == 0xDE) DelayMs(s, 1000);
    else CommPutByte(s, c);
  }
}

// Every file is closed and reported by now; all that is left is the sender's "OO". It is often
// lost (a peer that flushes its output at exit throws it away; a noisy line eats it), so the wait
// for it is 10 s in all, spread over the ZFIN attempts, rather than 100 s per attempt: a complete
// session must not sit for minutes looking hung. A lost ZFIN of ours is still sent again in time
// for a sender that waits for it.
void ZmAckFinish(Session& s, ZmState& z) {
  ZmStorePosition(z, 0);
  const uint32_t start = s.clock->TickCount();
  auto left = [&]() -> uint32_t {
    uint32_t spent = s.clock->TickCount() - start;
    return spent >= kZmFinishWaitMs ? 0 : kZmFinishWaitMs - spent;
  };
  for (int i = 0; i < kZmFinishAttempts; ++i) {
    ZmSendHexHeader(s, z, ZFIN, z.txHeader);
    uint32_t wait = i + 1 < kZmFinishAttempts ? std::min(left(), kZmFinishWaitMs / kZmFinishAttempts) : left();
    if (CommGetByte(s, static_cast<uint16_t>(wait)) == 'O') {
      CommGetByte(s, static_cast<uint16_t>(std::min<uint32_t>(left(), 1000)));  // the second 'O'
      return;
    }
    if (left() == 0) return;
  }
}

ZmStart ZmReceiverInit(Session& s, ZmState& z, bool firstStart) {
  // A host that gave a start timeout decides how long the first start-up waits (0: until it stops
  // the session); otherwise it has its fixed number of attempts.
  const bool hostTimed = firstStart && z.startTimeoutS >= 0;
  const uint32_t deadline =
      hostTimed && z.startTimeoutS > 0 ? DeadlineAfter(s, static_cast<uint32_t>(z.startTimeoutS) * 1000) : kDeadlineNever;
  auto attemptsLeft = [&](int attempt) {
    if (!hostTimed) return attempt < kZmInitAttempts;
    return attempt == 0 || (!s.cancelRequested && (deadline == kDeadlineNever || !DeadlinePassed(s, deadline)));
  };
  for (int attempt = 0; attemptsLeft(attempt); ++attempt) {
    StoreInitHeader(z);
    int type = z.initHeaderType;
    ZmSendHexHeader(s, z, type, z.txHeader);
    if (type == ZSKIP) z.initHeaderType = ZRINIT;
    for (bool nextAttempt = false; !nextAttempt;) {
      ZmHeader h = ZmReadHeader(s, z, z.rxHeader);
      switch (h.kind) {
        case ZmHeaderKind::kCancelled:
          return ZmStart::kCancelled;
        case ZmHeaderKind::kTimeout:
        case ZmHeaderKind::kError:
          nextAttempt = true;
          continue;
        case ZmHeaderKind::kFrame:
          break;
      }
      switch (h.type) {
        case ZSINIT: {
          z.escapeAllControls = z.rxHeader[ZF0] & TESCCTL;
          uint8_t got[kZmAttentionMax];
          ZmSubpacket r = ZmReadDataSubpacket(s, z, got, kZmAttentionMax, ZmErrorMarker::kOff);
          if (ZmIsGood(r)) {
            std::memcpy(z.attention, got, z.rxCount);
            z.attention[z.rxCount] = '\0';
          }
          if (r == ZmSubpacket::kCrcW) {
            ZmStorePosition(z, 1);
            ZmSendHexHeader(s, z, ZACK, z.txHeader);
          } else {
            ZmSendHexHeader(s, z, ZNAK, z.txHeader);
          }
          break;
        }
        case ZFILE:
          z.initHeaderType = ZRINIT;
          if (ZmReadDataSubpacket(s, z, z.rxBuffer, kZmMaxSubpacket, ZmErrorMarker::kOff) == ZmSubpacket::kCrcW)
            return ZmStart::kFile;
          ZmSendHexHeader(s, z, ZNAK, z.txHeader);
          break;
        case ZFIN:
          ReportStatus(s, kZmEndingText);
          ZmAckFinish(s, z);
          return ZmStart::kEnded;
        case ZCOMPL:
          break;
        case ZCAN:
          return ZmStart::kCancelled;
        case ZFREECNT:
          ZmStorePosition(z, 0xFFFFFFFFu);  // free space: as much as the sender likes
          ZmSendHexHeader(s, z, ZACK, z.txHeader);
          break;
        case ZCOMMAND:
          if (ZmReadDataSubpacket(s, z, z.rxBuffer, kZmMaxSubpacket, ZmErrorMarker::kOff) == ZmSubpacket::kCrcW) {
            // A remote command is never run: it is reported complete until the sender finishes.
            ZmStorePosition(z, 0);
            for (;;) {
              ZmSendHexHeader(s, z, ZCOMPL, z.txHeader);
              if (++z.errorCounter >= kZmMaxComplHeaders) break;
              ZmHeader next = ZmReadHeader(s, z, z.rxHeader);
              if (next.kind == ZmHeaderKind::kFrame && next.type == ZFIN) break;
            }
            ZmAckFinish(s, z);
            return ZmStart::kEnded;
          }
          ZmSendHexHeader(s, z, ZNAK, z.txHeader);
          break;
        default:
          nextAttempt = true;
      }
    }
  }
  return ZmStart::kGaveUp;
}

int ZmOpenReceivedFile(Session& s, ZmState& z) {
  z.announcedSize = static_cast<int32_t>(unannouncedSize);
  long time = 0, mode = -1;
  char* name = reinterpret_cast<char*>(z.rxBuffer);
  uint16_t n = z.rxCount;
  std::memset(z.rxBuffer + n, 0, kZmMaxSubpacket - n);
  size_t nameLength = strnlen(name, n);
  // The information text: after the name's NUL, up to the next NUL, within what arrived.
  char info[kZmMaxSubpacket] = {};
  if (nameLength + 1 < n) {
    const char* from = name + nameLength + 1;
    std::memcpy(info, from, strnlen(from, n - nameLength - 1));
  }
  if (nameLength >= kZmMaxSubpacket) name[kZmMaxSubpacket - 1] = '\0';  // no NUL at all: cut
  if (info[0] != '\0') {
    ParseFileInfoText(info, z.announcedSize, time, mode);
    if (mode >= 0) NoteAnnouncedMode(s, static_cast<unsigned>(mode));
  } else {
    for (char* p = name; *p; ++p)
      if (*p == '/') *p = '_';
    size_t len = std::strlen(name);
    if (len > 0 && name[len - 1] == '.') name[len - 1] = '\0';
  }
  if (time != 0) {
    char text[64];
    std::snprintf(text, sizeof text, kMarkFileTimeFormat, time);
    ReportStatus(s, text);
    ReportFileSize(s, static_cast<uint32_t>(z.announcedSize));
  }
  char path[kZmReceivePathSize] = {};
  std::memcpy(path, name, std::min(std::strlen(name), sizeof path - 1));
  const ReceiveCreate create = AnnounceIncomingFile(s, name, kZmMaxSubpacket, path, sizeof path);
  ReportFileSize(s, static_cast<uint32_t>(z.announcedSize));
  if (path[0] == '\0') return -1;  // the host refused the file
  z.rxFile = OpenReceivedFile(s, path, /*append=*/true, create);
  ZmUseFileBuffer(z, z.rxFile);
  return z.rxFile ? 0 : -1;
}

int ZmWriteData(Session& s, ZmState& z, const uint8_t* buffer, uint16_t count) {
  bool ok = true;
  if (count != 0) {
    // Written through the stdio buffer, not flushed per subpacket (a system call per KiB was a
    // third of a fast receive's): a write that fails shows at a later subpacket or at the close,
    // and the close decides whether the file is done.
    size_t written = std::fwrite(buffer, 1, count, z.rxFile);
    ok = written == count;
    z.fileBytes += static_cast<int32_t>(written);
  }
  if (!ok) return -1;
  ReportProgress(s, static_cast<uint32_t>(z.fileBytes), count);
  return 0;
}

int ZmCloseReceivedFile(ZmState& z) {
  if (!z.rxFile) return 0;
  int r = std::fclose(z.rxFile);
  z.rxFile = nullptr;
  return r == 0 ? 0 : -1;
}

ZmFileEnd ZmReceiveFile(Session& s, ZmState& z) {
  StartFileClock(s);
  z.fileBytes = 0;
  if (ZmOpenReceivedFile(s, z) != 0) {
    z.initHeaderType = ZSKIP;
    return ZmFileEnd::kSkipped;
  }
  long length = std::fseek(z.rxFile, 0, SEEK_END) == 0 ? std::ftell(z.rxFile) : -1;
  if (length < 0 || length > INT32_MAX) {  // beyond what a 32-bit position can resume
    ZmCloseReceivedFile(z);
    z.initHeaderType = ZSKIP;
    return ZmFileEnd::kSkipped;
  }
  // A local file at least as long as the announced one is no partial copy of it: asking for its
  // length would have the sender seek past its end, and the file would end as done with its old
  // bytes. It is refused (the host's policy chose this name); it stays as it was.
  if (length > 0 && z.announcedSize != static_cast<int32_t>(unannouncedSize) && length >= z.announcedSize) {
    ReportStatus(s, kZmNotPartialText);
    ZmCloseReceivedFile(z);
    z.initHeaderType = ZSKIP;
    return ZmFileEnd::kSkipped;
  }
  z.fileBytes = static_cast<int32_t>(length);
  z.retriesLeft = kZmFileRetries;
  // 20 failures in a row are absorbed; the 21st ends the file.
  auto retry = [&z] { return --z.retriesLeft >= 0; };
  auto ack = [&] {
    ZmStorePosition(z, static_cast<uint32_t>(z.fileBytes));
    ZmSendHexHeader(s, z, ZACK, z.txHeader);
  };

  // The position the last ZRPOS asked for. While nothing has been written since, a ZDATA behind
  // it is an older frame still on its way (the sender restarted there for an earlier request):
  // asking again would make the sender restart once more, and on a line that holds much data in
  // flight such echoes keep each other going until the retries are spent.
  int64_t askedPosition = -1;

  // The stream as the read hints see it: whether the last subpacket said the frame goes on, the
  // data bytes since the frame's start or its last ZACK point, and that count at the last point
  // where the sender waited for a ZACK (0: none yet).
  bool streaming = false;
  uint32_t run = 0, syncRun = 0;

  enum class Step { kSendPosition, kHeader, kData };
  Step step = Step::kSendPosition;
  for (;;) {
    switch (step) {
      case Step::kSendPosition:
        ZmStorePosition(z, static_cast<uint32_t>(z.fileBytes));
        ZmSendHexHeader(s, z, ZRPOS, z.txHeader);
        askedPosition = z.fileBytes;
        step = Step::kHeader;
        break;

      case Step::kHeader: {
        ZmHeader h = ZmReadHeader(s, z, z.rxHeader);
        switch (h.kind) {
          case ZmHeaderKind::kTimeout:
            if (!retry()) return ZmFileEnd::kFailed;
            step = Step::kSendPosition;
            continue;
          case ZmHeaderKind::kError:
            if (!retry()) return ZmFileEnd::kFailed;
            ZmSendAttention(s, z.attention);
            step = Step::kSendPosition;
            continue;
          case ZmHeaderKind::kCancelled:
            return ZmFileEnd::kFailed;
          case ZmHeaderKind::kFrame:
            break;
        }
        switch (h.type) {
          case ZNAK:
            if (!retry()) return ZmFileEnd::kFailed;
            step = Step::kSendPosition;
            break;
          case ZFILE:  // the sender repeats its file header
            (void)ZmReadDataSubpacket(s, z, z.rxBuffer, kZmMaxSubpacket, ZmErrorMarker::kOff);
            step = Step::kSendPosition;
            break;
          case ZSKIP:
            ZmCloseReceivedFile(z);
            return ZmFileEnd::kSkipped;
          case ZDATA: {
            uint32_t position = ZmHeaderPosition(z.rxHeader);
            if (position == static_cast<uint32_t>(z.fileBytes)) {
              step = Step::kData;
              streaming = false;
              run = 0;
            } else if (position < static_cast<uint32_t>(z.fileBytes) && askedPosition == z.fileBytes) {
              if (!retry()) return ZmFileEnd::kFailed;  // an older frame: the one asked for is still to come
            } else {  // not where the file ends: the data that follows is not read
              if (!retry()) return ZmFileEnd::kFailed;
              ZmSendAttention(s, z.attention);
              step = Step::kSendPosition;
            }
            break;
          }
          case ZEOF:
            if (ZmHeaderPosition(z.rxHeader) != static_cast<uint32_t>(z.fileBytes)) {
              z.errorCounter = 0;  // a ZEOF that overtook data still on its way: ignored
              break;
            }
            if (ZmCloseReceivedFile(z) != 0) {
              // The last of the buffered data could not be written: the file failed as for any
              // write error, and the sender, waiting at its ZEOF, is told to skip to its next file.
              ReportStatus(s, kZmWriteErrorText);
              z.initHeaderType = ZSKIP;
              return ZmFileEnd::kSkipped;
            }
            return ZmFileEnd::kDone;
          default:  // ZCAN, ZFIN, ZRPOS, ... end the file
            return ZmFileEnd::kFailed;
        }
        break;
      }

      case Step::kData: {
        // Each error of the subpacket counts: the reader sends "errorCount++" before its text.
        z.rxStreamAhead = streaming ? StreamAhead(s, z, run, syncRun) : 0;
        ZmSubpacket r = ZmReadDataSubpacket(s, z, z.rxBuffer, z.rxSubpacketMax, ZmErrorMarker::kOn);
        z.rxStreamAhead = 0;
        streaming = r == ZmSubpacket::kCrcG || r == ZmSubpacket::kCrcQ;
        run += z.rxCount;
        if (r == ZmSubpacket::kCrcW || r == ZmSubpacket::kCrcQ) {
          syncRun = run;
          run = 0;
        }
        if (ZmIsGood(r)) {
          z.retriesLeft = kZmFileRetries;
          if (ZmWriteData(s, z, z.rxBuffer, z.rxCount) != 0) {
            // A write that failed (a full disk) ends this file, not the batch: the sender is
            // interrupted (its attention string, then the ZSKIP header of the next start-up) and
            // skips to its next file, as for a file that cannot be created. What was written stays.
            ReportStatus(s, kZmWriteErrorText);
            ZmSendAttention(s, z.attention);
            z.initHeaderType = ZSKIP;
            return ZmFileEnd::kSkipped;
          }
        }
        switch (r) {
          case ZmSubpacket::kCrcG:
            break;
          case ZmSubpacket::kCrcE:
            step = Step::kHeader;
            break;
          case ZmSubpacket::kCrcQ:
            ack();
            break;
          case ZmSubpacket::kCrcW:
            ack();
            CommPutByte(s, XON);
            step = Step::kHeader;
            break;
          case ZmSubpacket::kTimeout:
            if (!retry()) return ZmFileEnd::kFailed;
            step = Step::kSendPosition;
            break;
          case ZmSubpacket::kError:
            if (!retry()) return ZmFileEnd::kFailed;
            CommPurgeInput(s);
            ZmSendAttention(s, z.attention);
            step = Step::kSendPosition;
            break;
          case ZmSubpacket::kCancelled:
            return ZmFileEnd::kFailed;
        }
        break;
      }
    }
  }
}

uint16_t ZModemReceive(Session& s) {
  ZmState z;
  ZmTakeOptions(s, z);
  switch (ZmReceiverInit(s, z, /*firstStart=*/true)) {
    case ZmStart::kFile: break;
    case ZmStart::kEnded: return 0;
    case ZmStart::kCancelled:
    case ZmStart::kGaveUp: return kFail;
  }
  for (;;) {
    ZmFileEnd f = ZmReceiveFile(s, z);
    ZmCloseReceivedFile(z);
    switch (f) {
      case ZmFileEnd::kDone:
        ReportFileDone(s);
        break;
      case ZmFileEnd::kSkipped:
        ReportFileFailed(s);
        break;
      case ZmFileEnd::kFailed:
        ReportFileFailed(s);
        return kFail;
    }
    switch (ZmReceiverInit(s, z)) {
      case ZmStart::kFile: break;
      case ZmStart::kEnded: return 0;
      case ZmStart::kCancelled:
      case ZmStart::kGaveUp: return kFail;
    }
  }
}

}  // namespace tarsel
