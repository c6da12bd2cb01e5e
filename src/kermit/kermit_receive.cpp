// The Kermit receiver's states.
#include "kermit/kermit_receive.h"

#include <algorithm>
#include <cstring>

#include "kermit/kermit_attributes.h"
#include "kermit/kermit_window.h"
#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/received_file.h"

namespace tarsel {
namespace {

void Ack(Session& s, KermitState& k, int16_t seq) { KermitSendPacket(s, k, 'Y', seq, 0, nullptr); }

// The answer to a Send-Init, first or repeated: the fields agreed on, always with the type-1 check.
// With the extensions and a Send-Init that has CAPAS, the answer has the extended fields: the
// capabilities both offer, the agreed window and the longest packet we take.
void AckInit(Session& s, KermitState& k, int16_t seq) {
  const char chkt = static_cast<char>('0' + k.checkType);
  if (k.initAnswerLength == kKermitExtParamCount) {
    KermitPutExtParams(k.dataPacket, chkt, KermitOurCapas() & k.peerCapas, k.windowSize, k.options.maxPacket,
                       k.answerQbin);
  } else {
    KermitPutParams(k.dataPacket, chkt, k.answerQbin);
  }
  int16_t n = k.initAnswerLength;
  if (n == kKermitExtParamCount) {
    std::memcpy(k.dataPacket + n, kKermitSysIdTail, kKermitSysIdTailLength);
    n += kKermitSysIdTailLength;
  }
  KermitSendPacket(s, k, 'Y', seq, n, k.dataPacket, 1);
}

void Nak(Session& s, KermitState& k) { KermitSendPacket(s, k, 'N', k.packetSeq, 0, nullptr); }

char OutOfSequence(Session& s, KermitState& k, int16_t seq) {
  char text[40];
  std::snprintf(text, sizeof text, "%d while %d was due", seq, k.packetSeq);
  return KermitFail(s, k, "The remote sent packet %s", text);
}

char Unexpected(Session& s, KermitState& k, int type) {
  const char t[2] = {static_cast<char>(type), '\0'};
  return KermitFail(s, k, "The remote sent an unexpected packet (type %s)", t);
}

// Answers a repeat of the previous packet (its acknowledgement was lost) and stays in `state`;
// any other sequence number abandons the transfer.
char AnswerRepeat(Session& s, KermitState& k, int16_t seq, char state, bool withParams) {
  if (!KermitTry(k.prevTries)) return 'A';
  if (seq != KermitPrevSeq(k.packetSeq)) return OutOfSequence(s, k, seq);
  if (withParams) {
    AckInit(s, k, seq);
  } else {
    Ack(s, k, seq);
  }
  k.tries = 0;
  return state;
}

// Completes an exchange: the counters and the sequence move on.
void Advance(KermitState& k) {
  k.prevTries = k.tries;
  k.tries = 0;
  k.packetSeq = KermitNextSeq(k.packetSeq);
}

bool CloseFile(KermitState& k) {
  if (!k.kermitFile) return true;
  bool ok = std::fclose(k.kermitFile) == 0;
  k.kermitFile = nullptr;
  return ok;
}

// A write that failed (a full disk) ends the file as failed, not the batch: the file is closed
// with what was written, the host is told, and the rest of its data is acknowledged and dropped,
// so the sender goes on with its next file.
void FailFile(Session& s, KermitState& k) {
  KermitReportError(s, k, "Cannot write %s", k.receivePath);
  CloseFile(k);
  ReportFileFailed(s);
  k.fileFailed = true;
}

// The acknowledgement of a data packet of a failed file carries "X": a sender that knows it stops
// sending the file (and ends it with a discarding Z); one that does not is not disturbed by it.
void SkipFileAck(Session& s, KermitState& k, int16_t seq) {
  char x[] = "X";
  KermitSendPacket(s, k, 'Y', seq, 1, x);
}

// Writes one data field; a failed write fails the file. The acknowledgement then says "X".
void WriteField(Session& s, KermitState& k, const char* data, int16_t len) {
  if (k.kermitFile && KermitEmptyData(s, k, data, len) != 0) FailFile(s, k);
}

// The acknowledgement of an attribute packet: "N" refuses a file the host refused.
void AckAttributes(Session& s, KermitState& k, int16_t seq) {
  if (k.kermitFile || !k.fileFailed) {
    Ack(s, k, seq);
    return;
  }
  char n[] = "N";
  KermitSendPacket(s, k, 'Y', seq, 1, n);
}

void AckData(Session& s, KermitState& k, int16_t seq) {
  if (k.kermitFile) Ack(s, k, seq);
  else SkipFileAck(s, k, seq);
}

// An attribute packet: the length becomes the file's total (HC_TOTAL_SIZE), the date goes to the
// host as "filetime: %ld" (seconds since 1970), as the other receivers report it.
void TakeAttributes(Session& s, KermitState& k, const char* data, int16_t len) {
  KermitFileAttributes a = KermitParseAttributes(data, len);
  k.textFile = a.text && k.options.extensions && !k.options.textAsIs;
  k.fileMode = a.mode;
  if (a.mode >= 0) NoteAnnouncedMode(s, static_cast<unsigned>(a.mode));  // applied once the file is complete
  if (a.hasSize) ReportFileSize(s, static_cast<uint32_t>(std::min<uint64_t>(a.size, unannouncedSize - 1)));
  if (a.hasTime) {
    char text[40];
    std::snprintf(text, sizeof text, "filetime: %ld", static_cast<long>(a.mtime));
    ReportStatus(s, text);
  }
}

// The end of the file: closed before the acknowledgement, so a failed close is never taken for a
// complete file. A "D" in the packet means the sender gave up on it.
void FinishFile(Session& s, KermitState& k, const char* data, int16_t len) {
  if (k.pendingCr && k.kermitFile && putc_unlocked('\r', k.kermitFile) == EOF) FailFile(s, k);  // a CR that ended the file
  k.pendingCr = k.textFile = false;
  if (k.kermitFile && !CloseFile(k)) {
    FailFile(s, k);  // its last bytes did not go to disk
  } else if (len >= 1 && data[0] == 'D' && !k.fileFailed) {
    // The sender gave up on the file ("D", discard): it is incomplete. It keeps what arrived and
    // counts as failed, as our own sender counts it.
    KermitReportError(s, k, "Sender discarded %s", k.receivePath);
    ReportFileFailed(s);
  } else if (!k.fileFailed && k.options.extensions) {
    ReportFileDone(s);
  }
  k.fileFailed = false;
}

}  // namespace

// With the extensions a damaged read costs no try of its own while good packets keep coming within
// the time the tries would have lasted.
static bool DamagedTooLong(Session& s, const KermitState& k) {
  return s.clock->TickCount() - k.lastHeard >= static_cast<uint32_t>(tryLimit + 1) * kKermitPacketWaitMs;
}

char KermitReceiveInit(Session& s, KermitState& k) {
  if (!KermitTry(k.tries)) return 'A';
  int16_t len = 0, seq = 0;
  const int type = KermitReadPacket(s, k, len, seq, k.dataPacket, kKermitWaitForever);
  switch (type) {
    case 'S':  // its sequence number is not examined; the answer carries ours (0)
      KermitTakeParams(k, k.dataPacket, len);
      // Type 3 when the sender asked for it (we always would), with the extensions type 2 too;
      // the answer says which, in as many fields as the Send-Init had (with the extensions and a
      // CAPAS field: the extended ones). Packets after the answer carry the agreed check.
      k.checkType = KermitAgreedCheck(k.peerCheckType, k.peerCheckType, k.options.extensions);
      k.initAnswerLength = k.options.extensions && len > kKermitCapasField
                               ? static_cast<int16_t>(kKermitExtParamCount)
                               : std::clamp<int16_t>(len, kKermitBasicParamCount, kKermitParamCount);
      KermitAgreeExtensions(k, KermitOurCapas(), k.options.maxWindow, k.options.maxPacket);
      if (k.windowSize > 1) KermitMakeWindow(k);
      k.answerQbin = KermitOurQbin(k, true);
      KermitAgreeQbin(k, k.answerQbin);
      // A six-field answer carries no QBIN: a prefix needs the seventh field.
      if (k.qbin && k.initAnswerLength < kKermitParamCount) k.initAnswerLength = kKermitParamCount;
      AckInit(s, k, k.packetSeq);
      Advance(k);
      return 'F';
    case 0:
      KermitDetectParity(s, k);  // the sender's repeat is then read without its 8th bits
      if (!s.cancelRequested) Nak(s, k);  // a cancelled read: the loop tells the sender
      return 'R';
    case 'E': KermitShowAbort(s, k, k.dataPacket); return 'A';
    default: return Unexpected(s, k, type);
  }
}

char KermitReceiveFileHeader(Session& s, KermitState& k) {
  if (!KermitTry(k.tries)) return 'A';
  int16_t len = 0, seq = 0;
  const int type = KermitReadPacket(s, k, len, seq, k.dataPacket, kKermitPacketWaitMs, kKermitLongBufferSize);
  switch (type) {
    case 'S': return AnswerRepeat(s, k, seq, 'F', true);
    case 'Z': return AnswerRepeat(s, k, seq, 'F', false);
    case 'F': {
      if (seq != k.packetSeq) return OutOfSequence(s, k, seq);
      // The name as it arrived (prefixes not decoded); the announcement reduces it. A long
      // header is cut to the name buffer the host sees (93 characters), from the middle of its
      // stem so that the extension stays.
      FitNameInPlace(k.dataPacket, kKermitBufferSize - 1);
      // An all-capital name is lower-cased only from a sender that upper-cases names itself: a
      // Unix sender's README is called README.
      if (k.options.extensions && !k.options.literalNames && !k.peerIsUnix) KermitLowerCaseName(k.dataPacket);
      char path[kKermitPathBufferSize];
      size_t n = strnlen(k.dataPacket, sizeof path - 1);
      std::memcpy(path, k.dataPacket, n);
      path[n] = '\0';
      const ReceiveCreate create = AnnounceIncomingFile(s, k.dataPacket, kKermitBufferSize, path, kKermitPathBufferSize);
      std::memcpy(k.receivePath, path, sizeof path);
      if (!path[0]) {
        // The host refused the file (an empty path): only this file is skipped. "X" in the
        // acknowledgement asks the sender to skip it; a sender that does not know it sends the
        // data anyway, which is acknowledged with "X" and dropped up to its end of file.
        ReportFileFailed(s);
        k.fileFailed = true;
        SkipFileAck(s, k, k.packetSeq);
        Advance(k);
        return 'D';
      }
      k.kermitFile = OpenReceivedFile(s, path, /*append=*/false, create);
      if (!k.kermitFile) return KermitFail(s, k, "Cannot create %s", path);
      KermitShowStatus(s, k, "Receiving %s", k.dataPacket);
      k.textFile = k.pendingCr = false;
      k.fileMode = -1;
      if (k.options.extensions) {
        k.fileBytes = 0;  // this file's bytes, against its length when an attribute packet gives it
        ReportFileSize(s, unannouncedSize);
      }
      Ack(s, k, k.packetSeq);
      Advance(k);
      return 'D';
    }
    case 'B':
      if (seq != k.packetSeq) return OutOfSequence(s, k, seq);
      Ack(s, k, k.packetSeq);
      return 'C';
    case 0:
      if (!s.cancelRequested) Nak(s, k);  // a cancelled read: the loop tells the sender
      return 'F';
    case 'E': KermitShowAbort(s, k, k.dataPacket); return 'A';
    default: return Unexpected(s, k, type);
  }
}

char KermitReceiveData(Session& s, KermitState& k) {
  if (k.windowSize > 1) return KermitReceiveWindowed(s, k);
  if (!KermitTry(k.tries)) return 'A';
  int16_t len = 0, seq = 0;
  // With the extensions only a wait without any packet counts a try (see DamagedTooLong).
  auto uncounted = [&] {
    if (k.options.extensions && !k.readTimedOut && !DamagedTooLong(s, k)) --k.tries;
  };
  const int type = KermitReadPacket(s, k, len, seq, k.dataPacket, kKermitPacketWaitMs, kKermitLongBufferSize);
  switch (type) {
    case 'A':
      if (seq != k.packetSeq) return AnswerRepeat(s, k, seq, 'D', false);
      TakeAttributes(s, k, k.dataPacket, len);
      AckAttributes(s, k, k.packetSeq);
      Advance(k);
      return 'D';
    case 'D':
      if (seq != k.packetSeq) return AnswerRepeat(s, k, seq, 'D', false);  // written once only
      if (!k.kermitFile) {  // a file whose write failed: its data is dropped up to its Z
        SkipFileAck(s, k, k.packetSeq);
        Advance(k);
        return 'D';
      }
      if (KermitEmptyData(s, k, k.dataPacket, len) != 0) {
        FailFile(s, k);
        SkipFileAck(s, k, k.packetSeq);
        Advance(k);
        return 'D';
      }
      Ack(s, k, k.packetSeq);
      Advance(k);
      return 'D';
    case 'F': return AnswerRepeat(s, k, seq, 'D', false);
    case 'Z':
      if (seq != k.packetSeq) return OutOfSequence(s, k, seq);
      FinishFile(s, k, k.dataPacket, len);
      Ack(s, k, k.packetSeq);
      k.packetSeq = KermitNextSeq(k.packetSeq);  // tries and prevTries go on counting in F
      return 'F';
    case 0:
      if (!s.cancelRequested) Nak(s, k);  // a cancelled read: the loop tells the sender
      uncounted();
      return 'D';
    case 'E': KermitShowAbort(s, k, k.dataPacket); return 'A';
    default: return Unexpected(s, k, type);
  }
}

// A missing packet is NAKed once, and again only when the copy that NAK asked for is overdue: the
// time the longest packet needs on the line, and a second more. (A resend lost as well used to
// wait for the whole packet wait.)
static bool NakDue(Session& s, const KermitState& k, const KermitSlot& slot) {
  if (!slot.naked) return true;
  const size_t longest = k.longPackets ? static_cast<size_t>(k.options.maxPacket) : kKermitBufferSize;
  return s.clock->TickCount() - slot.sentAt > KermitLineMs(s, longest + 10) + 1000;
}

static void MarkNaked(Session& s, KermitSlot& slot) {
  slot.naked = true;
  slot.sentAt = s.clock->TickCount();  // the receiver's slots use it for the time of the NAK
}

char KermitReceiveWindowed(Session& s, KermitState& k) {
  int16_t& low = k.packetSeq;  // the packet waited for: the lowest one not yet written
  for (;;) {
    if (s.cancelRequested) return 'D';  // the state loop tells the sender
    int16_t len = 0, seq = 0;
    const int type = KermitReadPacket(s, k, len, seq, k.dataPacket, kKermitPacketWaitMs, kKermitLongBufferSize);
    const int ahead = KermitSeqOffset(low, seq);   // 0: the one waited for
    const int behind = KermitSeqOffset(seq, low);  // 1: the one just before it
    const bool written = behind >= 1 && behind <= k.windowSize;
    switch (type) {
      case 'D':
        if (ahead < k.windowSize) {
          KermitSlot& slot = KermitWindowSlot(k, ahead);
          if (!slot.done) {
            std::memcpy(slot.data.data(), k.dataPacket, static_cast<size_t>(len) + 1);
            slot.len = len;
            slot.done = true;
            k.tries = 0;
          }
          AckData(s, k, seq);
          for (int i = 0; i < ahead; ++i) {
            KermitSlot& gap = KermitWindowSlot(k, i);
            if (!gap.done && NakDue(s, k, gap)) {
              KermitSendPacket(s, k, 'N', KermitSeqAt(low, i), 0, nullptr);
              MarkNaked(s, gap);
            }
          }
          while (KermitWindowSlot(k, 0).done) {
            KermitSlot& first = KermitWindowSlot(k, 0);
            WriteField(s, k, first.data.data(), first.len);
            KermitSlideWindow(k, low);
          }
        } else if (written) {
          AckData(s, k, seq);  // its acknowledgement was lost; it is not written again
        }
        break;
      case 'A':
        if (ahead == 0 && !KermitWindowSlot(k, 0).done) {
          TakeAttributes(s, k, k.dataPacket, len);
          AckAttributes(s, k, seq);
          KermitSlideWindow(k, low);
          k.tries = 0;
        } else if (written) {
          Ack(s, k, seq);
        }
        break;
      case 'Z':
        if (ahead == 0) {
          FinishFile(s, k, k.dataPacket, len);
          Ack(s, k, seq);
          KermitSlideWindow(k, low);
          k.tries = 0;
          return 'F';
        }
        if (ahead < k.windowSize) KermitSendPacket(s, k, 'N', low, 0, nullptr);  // data before it is missing
        break;
      case 'F':
        if (written) Ack(s, k, seq);  // the header again: our acknowledgement was lost
        break;
      case 0: {
        if (s.cancelRequested) break;
        // Repeats of packets already here do not count: the sender's own limit bounds them. Nor
        // does every damaged read: a burst of noise damages many within one round of the window,
        // and the sender answers the first NAK. A wait that passes without a packet counts (and
        // NAKs again); so does a line that gives nothing good for as long as the tries would last.
        KermitSlot& first = KermitWindowSlot(k, 0);
        if (k.readTimedOut || DamagedTooLong(s, k)) {
          if (!KermitTry(k.tries)) return 'A';
        } else if (!NakDue(s, k, first)) {
          break;
        }
        MarkNaked(s, first);
        KermitSendPacket(s, k, 'N', low, 0, nullptr);
        break;
      }
      case 'E': KermitShowAbort(s, k, k.dataPacket); return 'A';
      default: return Unexpected(s, k, type);
    }
  }
}

int KermitReceiveStates(Session& s, KermitState& k) {
  k.kermitState = 'R';
  k.packetSeq = 0;
  k.tries = 0;
  for (;;) {
    // A cancel ends the transfer at once, and the sender is told (it would go on sending).
    if (s.cancelRequested && k.kermitState != 'C') {
      KermitSendCancel(s, k);
      return 0;
    }
    switch (k.kermitState) {
      case 'R': k.kermitState = KermitReceiveInit(s, k); break;
      case 'F': k.kermitState = KermitReceiveFileHeader(s, k); break;
      case 'D': k.kermitState = KermitReceiveData(s, k); break;
      case 'C': return 1;
      default:
        if (!s.cancelRequested) KermitSendError(s, k);
        return 0;
    }
  }
}

uint16_t KermitReceive(Session& s) {
  KermitState k;
  KermitResetLink(s, k);
  int done = KermitReceiveStates(s, k);
  CloseFile(k);  // a failed file keeps what was written
  return done ? 0 : 1;
}

}  // namespace tarsel
