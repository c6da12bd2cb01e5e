// The moving half of the B+ packet layer: the receive state machine, acknowledgments, data packets
// within the send-ahead window, and the failure packet.
#include <cstring>

#include "bplus/bplus_callbacks.h"

namespace tarsel::bplus {
namespace {

// Runs the exchange with the remote as a state machine and keeps sent packets in a ring until they
// are acknowledged. ReceivePacket is the one reading loop: it returns 1 for an acknowledgment and
// 0 for a delivered packet or a failure, which lastStatus tells apart. The sending functions call
// it until the ring has room or is empty, while HandleAck frees slots from inside it. A delivered
// packet must be used before the next call, which resets receivedLength and may overwrite
// receiveBuffer.
enum class State {
  kIdle,
  kAfterDle,
  kSequence,
  kData,
  kAfterEtx,
  kCrcSecond,
  kCrcVerify,
  kChecksumVerify,
  kAccept,
  kNak,
  kReacknowledge,
  kEnquire,
  kResend,
};

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// Set startAfterLeadIn when the caller has already consumed DLE B. With acknowledge 0 the caller
// must send the ack itself or drop the packet; with resendOnReply 0 a call that would resend
// returns 0 instead. Only NAKs and enquiries use up retries.
int ReceivePacket(BPlusLink* l, int startAfterLeadIn, int acknowledge, int resendOnReply) {
  l->lastStatus = kStatusNone;
  l->receivedLength = 0;
  int index = 0, retries = 0, number = 0, firstCheck = 0;
  State state = startAfterLeadIn ? State::kSequence : State::kIdle;
  while (retries < l->maxRetries) {
    switch (state) {
      case State::kIdle:
        // The remote keeps sending while our packet stays unacknowledged: ask what it has.
        if (l->sendWindow + 2 < l->packetsSinceSend && l->outstandingCount > 0) {
          l->lastStatus = kStatusNoAck;
          // Without this the same test would fire again as soon as kEnquire returns to kIdle.
          l->packetsSinceSend = 0;
          state = State::kEnquire;
          break;
        }
        if (!ReadRawByte(l)) {
          state = State::kEnquire;
          break;
        }
        switch (l->lastByte) {
          case kDle: state = State::kAfterDle; break;
          case kNak: state = State::kEnquire; break;
          case kEnq: state = State::kReacknowledge; break;
          case kEtx:
            l->lastStatus = kStatusStrayEtx;
            state = State::kNak;
            break;
          default: break;  // noise outside a packet costs nothing
        }
        break;

      case State::kAfterDle:
        if (!ReadRawByte(l)) {
          state = State::kEnquire;
          break;
        }
        if (IsDigit(l->lastByte)) {
          // With packets 3 and 4 outstanding and the reply 3 3, the first 3 goes through HandleAck
          // and frees packet 3; the second matches lastAckChar, so packet 4 is resent.
          if (l->awaitingEnquiryReply && l->lastByte == l->lastAckChar) {
            // Two equal replies to ENQ ENQ: the remote really has only what it acknowledged.
            l->awaitingEnquiryReply = 0;
            if (l->outstandingCount == 0) return 1;
            state = State::kResend;
          } else {
            HandleAck(l, l->lastByte);
            if (!l->awaitingEnquiryReply) return 1;
            state = State::kIdle;
          }
        } else if (l->lastByte == kWaitSignal) {
          ReportByteCounts(l);
          state = State::kIdle;
        } else if (l->lastByte == kLetterB) {
          state = State::kSequence;
        } else if (l->lastByte == kEnq) {
          state = State::kReacknowledge;
        } else {
          state = State::kIdle;
        }
        break;

      case State::kSequence:
        if (!ReadRawByte(l)) {
          state = State::kNak;
          break;
        }
        if (l->lastByte == kEnq) {
          state = State::kReacknowledge;
          break;
        }
        ResetCheck(l);
        UpdateCheck(l, static_cast<uint8_t>(l->lastByte));
        number = l->lastByte - '0';
        index = 0;
        state = State::kData;
        break;

      case State::kData:
        if (!ReadDecodedByte(l)) {
          state = State::kNak;
          break;
        }
        if (l->lastByteRaw && l->lastByte == kEtx) {
          state = State::kAfterEtx;
          break;
        }
        if (l->lastByteRaw && l->lastByte == kEnq) {
          state = State::kReacknowledge;
          break;
        }
        // Tested before the store, so a packet of exactly bufferSize bytes still fits and only the
        // next byte is refused.
        if (index == l->bufferSize) {
          l->lastStatus = kStatusTooLong;
          state = State::kNak;
          break;
        }
        l->receiveBuffer[index++] = static_cast<uint8_t>(l->lastByte);
        UpdateCheck(l, static_cast<uint8_t>(l->lastByte));
        break;

      case State::kAfterEtx:
        UpdateCheck(l, kEtx);
        if (!ReadDecodedByte(l)) {
          state = State::kNak;
          break;
        }
        if (l->lastByteRaw && l->lastByte == kEnq) {
          state = State::kReacknowledge;
          break;
        }
        // Saved because the second CRC byte will overwrite lastByte.
        firstCheck = l->lastByte;
        state = l->crcMode ? State::kCrcSecond : State::kChecksumVerify;
        break;

      case State::kCrcSecond:
        UpdateCheck(l, static_cast<uint8_t>(firstCheck));
        if (!ReadDecodedByte(l)) {
          state = State::kNak;
          break;
        }
        if (l->lastByteRaw && l->lastByte == kEnq) {
          state = State::kReacknowledge;
          break;
        }
        state = State::kCrcVerify;
        break;

      case State::kCrcVerify:
        UpdateCheck(l, static_cast<uint8_t>(l->lastByte));
        if (l->check == 0) {
          state = State::kAccept;
        } else {
          l->lastStatus = kStatusCrc;
          state = State::kNak;
        }
        break;

      case State::kChecksumVerify:
        if ((l->check & 0xFF) == firstCheck) {
          state = State::kAccept;
        } else {
          l->lastStatus = kStatusChecksum;
          state = State::kNak;
        }
        break;

      case State::kAccept:
        // F packets are taken whatever their number: a failure must get through.
        if (number == (l->sequence + 1) % 10 || (index > 0 && l->receiveBuffer[0] == 'F')) {
          ++l->packetsSinceSend;
          // Must precede SendAck, which takes its digit from sequence. After an F packet with an
          // unexpected number, this also adopts the remote's numbering.
          l->sequence = number;
          ReportByteCounts(l);
          if (acknowledge) SendAck(l);
          // Set only on acceptance, so every other exit leaves 0, which DescribeFailure reads as a
          // remote that does not respond.
          l->receivedLength = index;
          l->lastStatus = kStatusAccepted;
          return 0;
        }
        if (number == l->sequence) {
          state = State::kReacknowledge;  // our ack was lost: say it again, deliver nothing
        } else {
          l->lastStatus = kStatusSequence;
          state = State::kNak;
        }
        break;

      case State::kNak:
        l->nakHook(l->context);
        ++retries;
        SendRawByte(l, kNak);
        state = State::kIdle;
        break;

      case State::kReacknowledge:
        SendAck(l);
        state = State::kIdle;
        break;

      case State::kEnquire:
        if (l->outstandingCount > 0) {
          l->enquiryHook(l->context);
          ++retries;
          l->awaitingEnquiryReply = 1;
          SendRawByte(l, kEnq);
          SendRawByte(l, kEnq);
          // No digit equals -1, so the first reply cannot pass for the second of two equal ones.
          l->lastAckChar = -1;
          state = State::kIdle;
        } else {
          state = State::kNak;
        }
        break;

      case State::kResend:
        if (!resendOnReply) return 0;
        // Resent oldest first under their original numbers, and from the slot copies, since
        // sendBuffer may hold newer contents by now.
        for (int i = 0; i < l->outstandingCount; ++i) {
          const OutstandingSlot& slot = l->outstanding[(l->oldestSlot + i) % kRingSlots];
          SendPacket(l, slot.length, slot.sequence, slot.copy);
        }
        state = State::kIdle;
        break;
    }
  }
  return 0;
}

// The status is tested instead of the return value, because 0 covers both a packet and a failure.
// An acknowledgment arriving in place of a packet also gives false.
bool AwaitPacket(BPlusLink* l, int startAfterLeadIn, int acknowledge) {
  ReceivePacket(l, startAfterLeadIn, acknowledge, 1);
  return l->lastStatus == kStatusAccepted;
}

// Acknowledgment is cumulative: with 4, 5 and 6 outstanding, digit 5 frees 4 and 5 and leaves 6 as
// the oldest. A digit matching no slot frees nothing but is still remembered for the enquiry
// comparison.
void HandleAck(BPlusLink* l, int digit) {
  l->lastAckChar = digit;
  for (int i = l->outstandingCount - 1; i >= 0; --i) {
    int slotIndex = (l->oldestSlot + i) % kRingSlots;
    if (l->outstanding[slotIndex].sequence != digit - '0') continue;
    ReportByteCounts(l);
    // This packet and every older one are acknowledged.
    for (int k = 0; k <= i; ++k) {
      OutstandingSlot& slot = l->outstanding[(l->oldestSlot + k) % kRingSlots];
      l->release(slot.copy);
      slot = OutstandingSlot{};
    }
    l->oldestSlot = (slotIndex + 1) % kRingSlots;
    l->outstandingCount -= i + 1;
    return;
  }
}

// The caller places the contents in sendBuffer first. A result of 1 means sent, not acknowledged;
// 0 means this packet was not sent. Window 0 allows one outstanding packet, window 2 allows three,
// since the wait starts only once the count exceeds the window.
int SendDataPacket(BPlusLink* l, int length) {
  while (l->sendWindow < l->outstandingCount)
    if (ReceivePacket(l, 0, 1, 1) == 0) return 0;  // the remote sent a packet or stopped answering
  // At least one byte is requested, so a null result can only mean that memory ran out.
  uint8_t* copy = static_cast<uint8_t*>(l->allocate(static_cast<size_t>(length > 0 ? length : 1)));
  if (!copy) {
    l->lastStatus = kStatusNoMemory;
    return 0;
  }
  OutstandingSlot& slot = l->outstanding[(l->oldestSlot + l->outstandingCount) % kRingSlots];
  ++l->outstandingCount;
  // Advanced only after the allocation succeeded, so a failure leaves no gap in the numbering.
  l->sequence = (l->sequence + 1) % 10;
  slot.sequence = l->sequence;
  slot.length = length;
  slot.copy = copy;
  l->packetsSinceSend = 0;
  SendPacket(l, length, l->sequence, l->sendBuffer);
  std::memcpy(copy, l->sendBuffer, static_cast<size_t>(length));
  return 1;
}

// A packet from the remote also ends the wait with 0; it has been acknowledged and remains in
// receiveBuffer for the caller to examine.
int WaitAllAcknowledged(BPlusLink* l) {
  while (l->outstandingCount > 0)
    if (ReceivePacket(l, 0, 1, 1) == 0) return 0;
  return 1;
}

// Overwrites sendBuffer and cuts the text to fit bufferSize. The packet gets no ring slot and does
// not advance sequence, so it is never resent from here. The result is 1 once an acknowledgment
// arrives, 0 when the remote stays silent.
int SendFailurePacket(BPlusLink* l, char reason, const char* text) {
  int length = 0;
  l->sendBuffer[length++] = 'F';
  l->sendBuffer[length++] = static_cast<uint8_t>(reason);
  for (const char* p = text; *p && length < l->bufferSize; ++p) l->sendBuffer[length++] = static_cast<uint8_t>(*p);
  int number = (l->sequence + 1) % 10;
  // Each acknowledgment lets the loop look again; an incoming packet, a needed resend or exhausted
  // retries ends it, so the failure is sent even with packets still outstanding.
  while (l->outstandingCount > 0 && ReceivePacket(l, 0, 0, 0)) {
  }
  SendPacket(l, length, number, l->sendBuffer);
  int result;
  do {
    result = ReceivePacket(l, 0, 0, 0);  // packets still coming are dropped unacknowledged
  } while (result == 0 && l->lastStatus == kStatusAccepted);
  return result;
}

}  // namespace tarsel::bplus
