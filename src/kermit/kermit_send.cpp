// The Kermit sender's states and its file fetching.
#include "kermit/kermit_send.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "kermit/kermit_attributes.h"
#include "kermit/kermit_window.h"
#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"

namespace tarsel {
namespace {

enum class Reply { kAcked, kStay, kAbort };

// The reply table of the states F, D, Z and B. An acknowledgement advances the sequence.
Reply HandleReply(Session& s, KermitState& k, int type, int16_t seq) {
  switch (type) {
    case 'N':
      // A NAK for the next packet means the peer has this one.
      if (KermitPrevSeq(seq) != k.packetSeq) return Reply::kStay;
      [[fallthrough]];
    case 'Y':
      if (type == 'Y' && seq != k.packetSeq) return Reply::kStay;
      k.tries = 0;
      k.packetSeq = KermitNextSeq(k.packetSeq);
      return Reply::kAcked;
    case 'E':
      KermitShowAbort(s, k, k.replyPacket);
      return Reply::kAbort;
    case 0: return Reply::kStay;
    default: {
      const char t[2] = {static_cast<char>(type), '\0'};
      KermitFail(s, k, "The remote answered with an unexpected packet (type %s)", t);
      return Reply::kAbort;
    }
  }
}

// What the data of an acknowledgement asks for: "X" stop this file, "Z" stop the batch (C-Kermit
// sends them when its user interrupts); 0 for anything else.
char Interruption(const KermitState& k, int16_t replyLength) {
  if (replyLength < 1) return 0;
  return k.replyPacket[0] == 'X' || k.replyPacket[0] == 'Z' ? k.replyPacket[0] : 0;
}

// The receiver stopped the file ("X") or the batch ("Z"): nothing more of it is sent, its end of
// file says "D" (discard), and it counts as failed; after a "Z" the batch ends with B.
char StopFile(Session& s, KermitState& k, char what) {
  k.discardFile = true;
  if (what == 'Z') {
    k.stopBatch = true;
    KermitShowStatus(s, k, "The receiver cancelled the batch at %s", k.sendName);
  } else {
    KermitShowStatus(s, k, "The receiver skipped %s", k.sendName);
  }
  return 'Z';
}

// A reply to an earlier packet: an acknowledgement that came after we had sent the packet again,
// or the receiver's answer to that repeat. Taking it as a reason to send again would answer every
// later packet twice, and each repeat would draw one more stale reply.
// In state S every NAK asks for the Send-Init again, whatever its number.
bool Stale(int type, int16_t seq, int16_t packetSeq, bool sendInit) {
  if (type == 'Y') return seq != packetSeq;
  if (type == 'N') return !sendInit && seq != packetSeq && KermitPrevSeq(seq) != packetSeq;
  return false;
}

// Reads the reply to the packet just sent, passing over stale ones within the one packet wait.
int ReadReply(Session& s, KermitState& k, int16_t& rlen, int16_t& rseq, bool sendInit = false,
              uint32_t waitMs = kKermitPacketWaitMs) {
  KermitWait w = KermitStartWait(waitMs);
  int rtype;
  do {
    rtype = KermitReadPacketWithin(s, k, w, rlen, rseq, k.replyPacket, kKermitLongBufferSize);
  } while (Stale(rtype, rseq, k.packetSeq, sendInit));
  return rtype;
}

// Sends a packet and reads the reply into replyPacket; `replyLength` gets its data length.
// With the extensions a data packet waits for its answer twice as long as the last one took, and a
// second more, doubled for each attempt of the same packet (10 s at most): a receiver that drops a
// damaged packet without a NAK (gkermit) cost a whole 10 s wait per damaged packet on a noisy
// line, and a burst of noise must not see one copy after another (gkermit counts them).
uint32_t DataReplyWait(const KermitState& k) {
  if (!k.options.extensions || k.replyMs == 0) return kKermitPacketWaitMs;
  uint64_t wait = 2 * static_cast<uint64_t>(k.replyMs) + 1000;
  for (int i = 1; i < k.tries && wait < kKermitPacketWaitMs; ++i) wait *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(wait, kKermitPacketWaitMs));
}

Reply Exchange(Session& s, KermitState& k, char type, int16_t len, const char* data, int16_t* replyLength = nullptr) {
  KermitSendPacket(s, k, type, k.packetSeq, len, data);
  int16_t rlen = 0, rseq = 0;
  const uint32_t sentAt = s.clock->TickCount();
  int rtype = ReadReply(s, k, rlen, rseq, false, type == 'D' ? DataReplyWait(k) : kKermitPacketWaitMs);
  // The time an answer took (our packet on the line included), from the data packets answered.
  if (type == 'D' && rtype == 'Y' && rseq == k.packetSeq) k.replyMs = s.clock->TickCount() - sentAt;
  k.lastReply = rtype;
  k.lastReplySeq = rseq;
  if (replyLength) *replyLength = rtype == 'Y' ? rlen : 0;
  return HandleReply(s, k, rtype, rseq);
}

// The next data field after an acknowledgement: "D", "Z" at end of file, "A" when the file
// cannot be read or cannot travel on this line.
char NextFieldFailure(Session& s, KermitState& k);
char NextField(Session& s, KermitState& k) {
  k.fieldMaybeDelivered = false;
  k.dataLength = KermitFillData(s, k, k.dataPacket);
  if (k.dataLength == kKermitEndOfFile) return 'Z';
  return k.dataLength < 0 ? NextFieldFailure(s, k) : 'D';
}

// The failures of KermitFillData other than the end of file: reported, and the transfer ends.
char NextFieldFailure(Session& s, KermitState& k) {
  if (k.dataLength == kKermitNeeds8Bit) return KermitFail(s, k, "Cannot send 8-bit data of %s on a 7-bit line", k.sendName);
  return KermitFail(s, k, "Cannot read file %s", k.sendName);
}

void CloseFile(KermitState& k) {
  if (k.kermitFile) std::fclose(k.kermitFile);
  k.kermitFile = nullptr;
}

}  // namespace

void KermitStripDirectory(char* name) {
  char* cut = nullptr;
  for (char* p = name; *p; ++p)
    if (*p == '\\' || *p == '/') cut = p;
  if (!cut) cut = std::strrchr(name, ':');
  if (cut) std::memmove(name, cut + 1, std::strlen(cut + 1) + 1);
}

int KermitFetchNextFile(Session& s, KermitState& k) {
  k.sendNameBuffer[0] = '\0';
  k.sendPathBuffer[0] = '\0';
  GetNextOutgoingFile(s, k.sendNameBuffer, kKermitNameBufferSize, k.sendPathBuffer, kKermitNameBufferSize);
  KermitStripDirectory(k.sendNameBuffer);
  k.sendName = k.sendNameBuffer;
  return k.sendNameBuffer[0] != '\0';
}

char KermitSendInit(Session& s, KermitState& k) {
  if (!KermitTry(k.tries)) return 'A';
  const bool extended = k.options.extensions;
  // Every copy of the Send-Init says the same: the receiver may have taken the first.
  if (k.tries == 1) k.answerQbin = KermitOurQbin(k, false);
  const char qbin = k.answerQbin;
  if (extended) {
    KermitPutExtParams(k.dataPacket, kKermitOurChkt, KermitOurCapas(), k.options.maxWindow, k.options.maxPacket, qbin);
  } else {
    KermitPutParams(k.dataPacket, kKermitOurChkt, qbin);
  }
  CommPurgeInput(s);
  KermitSendPacket(s, k, 'S', k.packetSeq, extended ? kKermitExtParamCount : kKermitParamCount, k.dataPacket);
  int16_t rlen = 0, rseq = 0;
  int rtype = ReadReply(s, k, rlen, rseq, /*sendInit=*/true);
  switch (rtype) {
    case 'Y':
      KermitTakeParams(k, k.replyPacket, rlen);
      if (k.eolChar == 0) k.eolChar = 0x0A;
      // Each side announces the prefix it sends with: ours is "#", whatever the receiver uses.
      k.ctlPrefix = '#';
      KermitAgreeQbin(k, qbin);
      k.checkType = KermitAgreedCheck(kKermitOurChkt, k.peerCheckType);
      KermitAgreeExtensions(k, KermitOurCapas(), k.options.maxWindow, k.options.maxPacket);
      if (k.windowSize > 1) KermitMakeWindow(k);
      k.tries = 0;
      k.packetSeq = KermitNextSeq(k.packetSeq);
      return KermitFetchNextFile(s, k) ? 'F' : KermitFail(s, k, "No file to send");
    case 0:
      KermitDetectParity(s, k);  // the next Send-Init asks for 8th-bit prefixing
      return 'S';
    case 'N': return 'S';
    case 'E': KermitShowAbort(s, k, k.replyPacket); return 'A';
    default: {
      const char t[2] = {static_cast<char>(rtype), '\0'};
      return KermitFail(s, k, "The remote answered the Send-Init with an unexpected packet (type %s)", t);
    }
  }
}

char KermitSendFileHeader(Session& s, KermitState& k) {
  if (!KermitTry(k.tries)) return 'A';
  if (!k.kermitFile) {
    const char* path = k.sendPathBuffer[0] ? k.sendPathBuffer : k.sendNameBuffer;
    k.kermitFile = std::fopen(path, "rb");
    if (!k.kermitFile) return KermitFail(s, k, "Cannot open file %s", k.sendName);
    if (k.options.extensions) {
      // The progress counts this file's bytes against its length.
      struct stat st;
      k.fileSize = fstat(fileno(k.kermitFile), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      k.fileTime = fstat(fileno(k.kermitFile), &st) == 0 ? st.st_mtime : 0;
      k.fileMode = fstat(fileno(k.kermitFile), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
      k.fileBytes = k.ackedBytes = 0;
      ReportFileSize(s, static_cast<uint32_t>(std::min<uint64_t>(k.fileSize, 0xFFFFFFFFu)));
    }
  }
  char header[kKermitHeaderCopySize];
  size_t n = strnlen(k.sendName, sizeof header - 1);
  while (n > 0 && n < std::strlen(k.sendName) && (static_cast<unsigned char>(k.sendName[n]) & 0xC0) == 0x80) --n;
  std::memcpy(header, k.sendName, n);
  header[n] = '\0';
  const char* slash = std::strrchr(header, '/');
  const char* name = slash ? slash + 1 : header;
  KermitShowStatus(s, k, "Sending %s", k.sendName);
  int16_t replyLength = 0;
  switch (Exchange(s, k, 'F', static_cast<int16_t>(std::strlen(name)), name, &replyLength)) {
    case Reply::kStay: return 'F';
    case Reply::kAbort: return 'A';
    case Reply::kAcked: break;
  }
  if (char what = Interruption(k, replyLength)) return StopFile(s, k, what);
  return k.attributes ? 'T' : NextField(s, k);
}

char KermitSendAttributes(Session& s, KermitState& k) {
  if (!KermitTry(k.tries)) return 'A';
  char data[96];
  const int n = KermitBuildAttributes(data, sizeof data, k.fileSize, k.fileTime, k.fileMode);
  int16_t replyLength = 0;
  switch (Exchange(s, k, 'A', static_cast<int16_t>(n), data, &replyLength)) {
    case Reply::kStay: return 'T';
    case Reply::kAbort: return 'A';
    case Reply::kAcked: break;
  }
  // "N" first in the acknowledgement: the receiver refuses the file. It is not sent; its end of
  // file says "D" and it counts as failed, and the batch goes on.
  if (replyLength >= 1 && k.replyPacket[0] == 'N') {
    KermitReportError(s, k, "Refused by the receiver: %s", k.sendName);
    k.discardFile = true;
    return 'Z';
  }
  if (char what = Interruption(k, replyLength)) return StopFile(s, k, what);
  return NextField(s, k);
}

char KermitSendWindowed(Session& s, KermitState& k) {
  int16_t low = k.packetSeq;  // the oldest packet not yet acknowledged
  int count = 0;              // packets sent from low up
  bool atEnd = false, firstField = true;
  k.windowStart = 0;
  auto send = [&](int offset) {
    KermitSlot& slot = KermitWindowSlot(k, offset);
    KermitSendPacket(s, k, 'D', KermitSeqAt(low, offset), slot.len, slot.data.data());
    ++slot.tries;
    // When this copy can have reached the receiver and its answer come back: behind what is
    // queued before it, at the line's rate, and half a second for the answer.
    slot.sentAt = s.clock->TickCount() + KermitLineMs(s, CommOutputQueued(s)) + 500;
  };
  // Sent again and not yet due: that copy is still on the way, and a NAK now repeats one already
  // served (a receiver NAKs on every damaged read, a burst makes many).
  auto recent = [&](const KermitSlot& slot) {
    return slot.tries > 1 && static_cast<int32_t>(slot.sentAt - s.clock->TickCount()) > 0;
  };
  // Sends the oldest packet not yet acknowledged again (once a round when `once`); false when it
  // has gone 11 times.
  auto resendOldest = [&](bool once) {
    int i = 0;
    while (i < count && KermitWindowSlot(k, i).done) ++i;
    if (i == count) return true;
    KermitSlot& slot = KermitWindowSlot(k, i);
    if (once && recent(slot)) return true;
    if (slot.tries > tryLimit) return false;
    send(i);
    return true;
  };
  for (;;) {
    if (s.cancelRequested) return 'D';  // the state loop tells the receiver
    while (!atEnd && count < std::max<int>(k.curWindow, 1)) {
      KermitSlot& slot = KermitWindowSlot(k, count);
      if (firstField) {
        std::memcpy(slot.data.data(), k.dataPacket, static_cast<size_t>(k.dataLength));
        slot.len = k.dataLength;
        firstField = false;
      } else {
        const int16_t n = KermitFillData(s, k, slot.data.data());
        if (n == kKermitEndOfFile) {
          atEnd = true;
          break;
        }
        if (n == kKermitNeeds8Bit || n == kKermitReadError) {
          k.dataLength = n;
          return NextFieldFailure(s, k);
        }
        slot.len = n;
      }
      slot.limit = k.curLimit;
      slot.bytes = k.fieldBytes;
      slot.tries = 0;
      slot.done = false;
      send(count);
      ++count;
      if (CommInputPending(s)) break;  // answers first: a NAK is served at once
    }
    if (atEnd && count == 0) {
      k.packetSeq = low;
      k.tries = 0;
      return 'Z';
    }
    int16_t rlen = 0, rseq = 0;
    const int type = KermitReadPacket(s, k, rlen, rseq, k.replyPacket, kKermitPacketWaitMs, kKermitLongBufferSize);
    const int offset = KermitSeqOffset(low, rseq);
    switch (type) {
      case 'Y':
        if (offset < count) {
          KermitSlot& slot = KermitWindowSlot(k, offset);
          if (!slot.done && slot.tries == 1 && slot.limit >= k.curLimit) KermitCleanPacket(k);
          slot.done = true;
          // "X" or "Z": the receiver stops the file or the batch (see KermitSendData).
          if (char what = Interruption(k, rlen)) {
            k.packetSeq = KermitSeqAt(low, count);
            k.tries = 0;
            return StopFile(s, k, what);
          }
        }
        break;
      case 'N':
        if (offset < count) {
          KermitSlot& slot = KermitWindowSlot(k, offset);
          if (!slot.done && !recent(slot)) {
            if (slot.tries > tryLimit) return 'A';
            // Damaged on the way: the packets filled from now on are shorter (and, after a second
            // refusal of the same packet, have every control character prefixed).
            if (slot.limit >= k.curLimit) KermitShrink(k, false);
            if (slot.tries >= 2) KermitPrefixEverything(k);
            send(offset);
          }
        } else if (offset == count && count > 0) {
          // A NAK for the packet after the last one sent acknowledges that last one only when
          // every packet before it is acknowledged too; otherwise the receiver is still missing
          // something, and it is a NAK: the oldest unacknowledged packet goes again.
          bool earlierDone = true;
          for (int i = 0; i + 1 < count; ++i) earlierDone = earlierDone && KermitWindowSlot(k, i).done;
          if (earlierDone) KermitWindowSlot(k, count - 1).done = true;
          else if (!resendOldest(true)) return 'A';
        }
        break;
      case 0:
        if (s.cancelRequested) return 'D';
        if (k.readTimedOut) {
          // Nothing came back for a whole wait: fewer and shorter packets from now on.
          KermitShrink(k, true);
          if (!resendOldest(false)) return 'A';
        } else if ((atEnd || count >= k.curWindow) && !resendOldest(true)) {
          return 'A';
        }
        break;
      case 'E': KermitShowAbort(s, k, k.replyPacket); return 'A';
      default: {
        const char t[2] = {static_cast<char>(type), '\0'};
        return KermitFail(s, k, "The remote answered with an unexpected packet (type %s)", t);
      }
    }
    while (count > 0 && KermitWindowSlot(k, 0).done) {
      KermitSlot& first = KermitWindowSlot(k, 0);
      k.ackedBytes += first.bytes;
      ReportProgress(s, k.ackedBytes, static_cast<uint16_t>(first.len));
      KermitSlideWindow(k, low);
      --count;
    }
  }
}

// The field in flight again from where it began, at the length now in use.
static char Refill(Session& s, KermitState& k) {
  if (std::fseek(k.kermitFile, k.fieldOffset, SEEK_SET) != 0) return KermitFail(s, k, "Cannot read file %s", k.sendName);
  k.fileBytes -= k.fieldBytes;
  CommPurgeInput(s);  // a second NAK of the old copy, already here, would be taken for one of the new
  return NextField(s, k);
}

char KermitSendData(Session& s, KermitState& k) {
  if (k.windowSize > 1) return KermitSendWindowed(s, k);
  if (!KermitTry(k.tries)) return 'A';
  const bool firstAttempt = k.tries == 1;
  int16_t replyLength = 0;
  switch (Exchange(s, k, 'D', k.dataLength, k.dataPacket, &replyLength)) {
    case Reply::kStay: {
      // Damaged or lost on the way: a shorter packet stands a better chance, and a receiver that
      // cannot take the length it announced gets one it can.
      bool refill = KermitShrink(k, false);
      // The first data packet of the session refused, or any packet twice: perhaps the receiver
      // cannot take raw control characters.
      if ((k.tries >= 2 || !k.dataAcked) && KermitPrefixEverything(k)) refill = true;
      if (k.lastReply != 'N' || k.lastReplySeq != k.packetSeq) k.fieldMaybeDelivered = true;
      return refill && !k.fieldMaybeDelivered ? Refill(s, k) : 'D';
    }
    case Reply::kAbort: return 'A';
    case Reply::kAcked: break;
  }
  k.dataAcked = true;
  if (k.options.extensions) {
    k.ackedBytes += k.fieldBytes;
    ReportProgress(s, k.ackedBytes, static_cast<uint16_t>(k.dataLength));
    if (firstAttempt) KermitCleanPacket(k);
  }
  // An acknowledgement whose data is "X" says the receiver gives up on this file (it cannot write
  // it, or its user skipped it): the rest is not sent, the end of file says "D" (discard), and the
  // file counts as failed here too; the batch goes on. "Z" stops the batch as well.
  if (char what = Interruption(k, replyLength)) return StopFile(s, k, what);
  return NextField(s, k);
}

char KermitSendEof(Session& s, KermitState& k) {
  if (!KermitTry(k.tries)) return 'A';
  switch (Exchange(s, k, 'Z', k.discardFile ? 1 : 0, k.discardFile ? "D" : nullptr)) {
    case Reply::kStay: return 'Z';
    case Reply::kAbort: return 'A';
    case Reply::kAcked: break;
  }
  CloseFile(k);
  if (k.discardFile) ReportFileFailed(s);
  else if (k.options.extensions) ReportFileDone(s);
  k.discardFile = false;
  if (k.stopBatch) return 'B';  // the files not yet named stay untried
  return KermitFetchNextFile(s, k) ? 'F' : 'B';
}

char KermitSendBreak(Session& s, KermitState& k) {
  if (!KermitTry(k.tries)) return 'A';
  switch (Exchange(s, k, 'B', 0, nullptr)) {
    case Reply::kStay:
      // With the extensions: every file has been acknowledged, and a receiver that acknowledged
      // the break and ended leaves nobody to answer its repeats when that answer was lost on the
      // line. Three waits in silence end the batch as complete (each file counted as it was).
      if (k.options.extensions && k.readTimedOut && ++k.silentBreaks >= 3) {
        ReportStatus(s, "The remote did not answer the end of the batch; every file was acknowledged");
        return 'C';
      }
      return 'B';
    case Reply::kAbort: return 'A';
    case Reply::kAcked: break;
  }
  return 'C';
}

int KermitSendStates(Session& s, KermitState& k) {
  k.kermitState = 'S';
  k.packetSeq = 0;
  k.tries = 0;
  for (;;) {
    // A cancel ends the transfer at once, and the receiver is told (it would wait otherwise).
    if (s.cancelRequested && k.kermitState != 'C') {
      KermitSendCancel(s, k);
      return 0;
    }
    switch (k.kermitState) {
      case 'S': k.kermitState = KermitSendInit(s, k); break;
      case 'F': k.kermitState = KermitSendFileHeader(s, k); break;
      case 'D': k.kermitState = KermitSendData(s, k); break;
      case 'Z': k.kermitState = KermitSendEof(s, k); break;
      case 'B': k.kermitState = KermitSendBreak(s, k); break;
      case 'T': k.kermitState = KermitSendAttributes(s, k); break;
      case 'C': return k.stopBatch ? 0 : 1;  // a batch the receiver cancelled did not complete
      default:
        if (!s.cancelRequested) KermitSendError(s, k);
        return 0;
    }
  }
}

uint16_t KermitSend(Session& s) {
  KermitState k;
  KermitResetLink(s, k);
  int done = KermitSendStates(s, k);
  CloseFile(k);
  return done ? 0 : 1;
}

}  // namespace tarsel
