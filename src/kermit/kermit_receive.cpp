// The Kermit receiver's states.
#include "kermit/kermit_receive.h"

#include <algorithm>
#include <cstring>

#include "shell/host_link.h"

namespace tarsel {
namespace {

void Ack(Session& s, KermitState& k, int16_t seq) { KermitSendPacket(s, k, 'Y', seq, 0, nullptr); }

// The answer to a Send-Init, first or repeated: the fields agreed on, always with the type-1 check.
void AckInit(Session& s, KermitState& k, int16_t seq) {
  KermitPutParams(k.dataPacket, k.checkType == 3 ? '3' : '1');
  KermitSendPacket(s, k, 'Y', seq, k.initAnswerLength, k.dataPacket, 1);
}

void Nak(Session& s, KermitState& k) { KermitSendPacket(s, k, 'N', k.packetSeq, 0, nullptr); }

// Answers a repeat of the previous packet (its acknowledgement was lost) and stays in `state`;
// any other sequence number abandons the transfer.
char AnswerRepeat(Session& s, KermitState& k, int16_t seq, char state, bool withParams) {
  if (!KermitTry(k.prevTries)) return 'A';
  if (seq != KermitPrevSeq(k.packetSeq)) return 'A';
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

}  // namespace

char KermitReceiveInit(Session& s, KermitState& k) {
  if (!KermitTry(k.tries)) return 'A';
  int16_t len = 0, seq = 0;
  switch (KermitReadPacket(s, k, len, seq, k.dataPacket, kKermitWaitForever)) {
    case 'S':  // its sequence number is not examined; the answer carries ours (0)
      KermitTakeParams(k, k.dataPacket, len);
      // Type 3 when the sender asked for it (we always would); the answer says which, in as many
      // fields as the Send-Init had. Packets after the answer carry the agreed check.
      k.checkType = KermitAgreedCheck(k.peerCheckType, kKermitOurChkt);
      k.initAnswerLength = std::clamp<int16_t>(len, kKermitBasicParamCount, kKermitParamCount);
      AckInit(s, k, k.packetSeq);
      Advance(k);
      return 'F';
    case 0:
      if (!s.cancelRequested) Nak(s, k);  // a cancelled read: the loop tells the sender
      return 'R';
    case 'E': KermitShowAbort(s, k, k.dataPacket); return 'A';
    default: return 'A';
  }
}

char KermitReceiveFileHeader(Session& s, KermitState& k) {
  if (!KermitTry(k.tries)) return 'A';
  int16_t len = 0, seq = 0;
  switch (KermitReadPacket(s, k, len, seq, k.dataPacket, kKermitPacketWaitMs)) {
    case 'S': return AnswerRepeat(s, k, seq, 'F', true);
    case 'Z': return AnswerRepeat(s, k, seq, 'F', false);
    case 'F': {
      if (seq != k.packetSeq) return 'A';
      // The name as it arrived (prefixes not decoded); the announcement reduces it.
      char path[kKermitPathBufferSize];
      size_t n = strnlen(k.dataPacket, sizeof path - 1);
      std::memcpy(path, k.dataPacket, n);
      path[n] = '\0';
      AnnounceIncomingFile(s, k.dataPacket, kKermitBufferSize, path, kKermitPathBufferSize);
      std::memcpy(k.receivePath, path, sizeof path);
      k.kermitFile = std::fopen(path, "wb");
      if (!k.kermitFile) {
        KermitReportError(s, k, "Cannot create %s", path);
        return 'A';
      }
      KermitShowStatus(s, k, "Receiving %s", k.dataPacket);
      Ack(s, k, k.packetSeq);
      Advance(k);
      return 'D';
    }
    case 'B':
      if (seq != k.packetSeq) return 'A';
      Ack(s, k, k.packetSeq);
      return 'C';
    case 0:
      if (!s.cancelRequested) Nak(s, k);  // a cancelled read: the loop tells the sender
      return 'F';
    case 'E': KermitShowAbort(s, k, k.dataPacket); return 'A';
    default: return 'A';
  }
}

char KermitReceiveData(Session& s, KermitState& k) {
  if (!KermitTry(k.tries)) return 'A';
  int16_t len = 0, seq = 0;
  switch (KermitReadPacket(s, k, len, seq, k.dataPacket, kKermitPacketWaitMs)) {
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
      if (seq != k.packetSeq) return 'A';
      if (k.kermitFile && !CloseFile(k)) {
        FailFile(s, k);  // its last bytes did not go to disk
      } else if (len >= 1 && k.dataPacket[0] == 'D' && !k.fileFailed) {
        // The sender gave up on the file ("D", discard): it is incomplete. It keeps what arrived
        // and counts as failed, as our own sender counts it.
        KermitReportError(s, k, "Sender discarded %s", k.receivePath);
        ReportFileFailed(s);
      }
      k.fileFailed = false;
      Ack(s, k, k.packetSeq);
      k.packetSeq = KermitNextSeq(k.packetSeq);  // tries and prevTries go on counting in F
      return 'F';
    case 0:
      if (!s.cancelRequested) Nak(s, k);  // a cancelled read: the loop tells the sender
      return 'D';
    case 'E': KermitShowAbort(s, k, k.dataPacket); return 'A';
    default: return 'A';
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
      default: return 0;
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
