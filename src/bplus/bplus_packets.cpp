// The B+ packet layer: the link record's life, check values, quoting, byte input and output, and
// the framing of one packet.
#include <array>
#include <cstring>

#include "bplus/bplus_callbacks.h"

namespace tarsel::bplus {
namespace {

// Moves bytes between the link record and the callbacks stored in it, and frames outgoing packets.
// CreateLink fills every hook with a do-nothing default, so calls need no null test; a ResetLink
// with a nonzero report interval must follow, because that path allocates the buffers. Received
// bytes and their quoting state stay in the link for the caller to inspect. Sending and receiving
// share one check field, so a packet in one direction must be finished before one starts in the
// other.
void NoCount(void*, int) {}
void NoSignal(void*) {}
int NoByte(void*, int) { return 0; }
void NoDelay(void*, int) {}
int NotCancelled(void*) { return 0; }

// Entry i is the CRC of the single byte i from 0 (polynomial 0x1021, no reflection).
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    // For entry 1, 0x0100 shifts seven times to 0x8000; the eighth step finds the top bit set and
    // leaves 0x1021.
    for (int bit = 0; bit < 8; ++bit) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[static_cast<size_t>(i)] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// The default quote set: ETX, ENQ, DLE, DC1, DC3, NAK.
constexpr uint8_t kDefaultQuoted[] = {kEtx, kEnq, kDle, kDc1, kDc3, kNak};

// Forgets every unacknowledged packet, so none of them can be resent afterwards.
void ReleaseCopies(BPlusLink* l) {
  for (OutstandingSlot& slot : l->outstanding) {
    if (slot.copy) l->release(slot.copy);
    slot = OutstandingSlot{};
  }
  l->outstandingCount = 0;
  l->oldestSlot = 0;
}

}  // namespace

// Running a message and then its own CRC, high byte first, through this brings the accumulator to
// 0, which is what ReceivePacket tests for.
uint16_t UpdateCrc(uint8_t byte, uint16_t accumulator) {
  return static_cast<uint16_t>((accumulator << 8) ^ kCrcTable[((accumulator >> 8) ^ byte) & 0xFF]);
}

// Rotates the 8-bit sum left by one, then adds the byte with the carry wrapped back in. From 0xC0
// with byte 0x90: 0x180 becomes 0x81, the sum 0x111 becomes 0x12.
uint16_t UpdateChecksum(uint8_t byte, uint16_t accumulator) {
  unsigned a = static_cast<unsigned>(accumulator) << 1;
  if (a > 255) a = (a & 0xFF) + 1;
  a += byte;
  if (a > 255) a = (a & 0xFF) + 1;
  return static_cast<uint16_t>(a);
}

BPlusLink* CreateLink(void* (*allocate)(size_t), void (*release)(void*)) {
  void* block = allocate(sizeof(BPlusLink));
  if (!block) return nullptr;
  // The first ResetLink walks the outstanding slots before anything has filled them; without
  // zeroing, a garbage copy pointer would reach release.
  std::memset(block, 0, sizeof(BPlusLink));
  BPlusLink* l = static_cast<BPlusLink*>(block);
  l->allocate = allocate;
  l->release = release;
  l->sendBuffer = nullptr;
  l->receiveBuffer = nullptr;
  l->bufferSize = 0;  // the first reset chooses 513
  l->downloadRecovery = 0;
  l->sentBytesHook = NoCount;
  l->receivedBytesHook = NoCount;
  l->enquiryHook = NoSignal;
  l->nakHook = NoSignal;
  l->readByte = NoByte;
  l->writeByte = NoByte;
  l->delaySeconds = NoDelay;
  l->writeCancelled = NotCancelled;
  l->context = nullptr;
  return l;
}

int ReallocateBuffers(BPlusLink* l) {
  ReleaseCopies(l);
  if (l->sendBuffer) l->release(l->sendBuffer);
  if (l->receiveBuffer) l->release(l->receiveBuffer);
  // Cleared before allocating, so that after a failure a later reset or DestroyLink does not
  // release the old buffers twice.
  l->sendBuffer = l->receiveBuffer = nullptr;
  l->lastStatus = kStatusNoMemory;
  l->sendBuffer = static_cast<uint8_t*>(l->allocate(static_cast<size_t>(l->bufferSize)));
  if (!l->sendBuffer) return 0;
  l->receiveBuffer = static_cast<uint8_t*>(l->allocate(static_cast<size_t>(l->bufferSize)));
  if (!l->receiveBuffer) return 0;
  l->lastStatus = kStatusNone;
  return 1;
}

// An interval of 0 keeps the current interval, buffers and negotiated bufferSize, which is how a
// session is restarted between transfers. A nonzero one also replaces both buffers, and only then
// can the result be 0.
int ResetLink(BPlusLink* l, int plusMode, int reportInterval) {
  l->receivedLength = 0;
  l->sendWindow = 0;
  l->plusMode = plusMode;
  if (l->bufferSize == 0) l->bufferSize = kDefaultBufferSize;
  l->maxRetries = kDefaultMaxRetries;
  l->quoteAll = 0;
  ReleaseCopies(l);
  l->sequence = 0;
  l->sentCount = 0;
  l->receivedCount = 0;
  l->crcMode = 0;
  l->packetsSinceSend = 0;
  l->lastAckChar = 0;
  l->awaitingEnquiryReply = 0;
  l->outputStalled = 0;
  std::memset(l->quoteTable, 0, sizeof l->quoteTable);
  for (uint8_t c : kDefaultQuoted) l->quoteTable[c] = 0x01;
  l->downloadRecovery = 0;
  if (reportInterval != 0) {
    l->reportInterval = reportInterval;
    return ReallocateBuffers(l);
  }
  return 1;
}

void DestroyLink(BPlusLink* l) {
  if (!l) return;
  ReleaseCopies(l);
  if (l->sendBuffer) l->release(l->sendBuffer);
  if (l->receiveBuffer) l->release(l->receiveBuffer);
  l->release(l);
}

// The hooks receive the bytes moved since the last report, not running totals.
void ReportByteCounts(BPlusLink* l) {
  l->receivedBytesHook(l->context, l->receivedCount);
  l->sentBytesHook(l->context, l->sentCount);
  l->receivedCount = 0;
  l->sentCount = 0;
}

// A stall is sticky: until ResetLink clears it, further bytes are dropped without telling the
// caller, who notices only through the missing reply. Refused bytes are not counted.
void SendRawByte(BPlusLink* l, uint8_t b) {
  if (l->outputStalled) return;
  for (int refusals = 0; !l->writeByte(l->context, b);) {
    // A port that never takes the byte must not hold the engine: give up after a few offers, or
    // at once when the user has cancelled.
    if (++refusals >= kMaxWriteRefusals || l->writeCancelled(l->context)) {
      l->outputStalled = 1;
      return;
    }
  }
  if (++l->sentCount == l->reportInterval) {
    l->sentBytesHook(l->context, l->sentCount);
    l->sentCount = 0;
  }
}

// One table entry serves two characters: bit 0x01 stands for the code itself, bit 0x10 for that
// code plus 0x80. So 0x91 is looked up in entry 0x11 with bit 0x10.
bool NeedsQuote(const BPlusLink* l, uint8_t b) {
  if (b < 0x20) return l->quoteAll || (l->quoteTable[b] & 0x01);
  if (b >= 0x80 && b <= 0x9F) return l->quoteAll || (l->quoteTable[b - 0x80] & 0x10);
  return false;
}

void SendQuotedByte(BPlusLink* l, uint8_t b) {
  if (!NeedsQuote(l, b)) {
    SendRawByte(l, b);
    return;
  }
  SendRawByte(l, kDle);
  // 0x03 goes out as DLE 0x43 and 0x83 as DLE 0x63; ReadDecodedByte tells the two ranges apart by
  // whether the second byte reaches 0x60.
  SendRawByte(l, static_cast<uint8_t>(b < 0x20 ? b + 0x40 : b - 0x20));
}

int ReadRawByte(BPlusLink* l) {
  l->lastByte = l->readByte(l->context, kReadSeconds);
  if (l->lastByte < 0) {
    l->lastByte = -1;
    l->lastStatus = kStatusTimeout;
    return 0;
  }
  if (++l->receivedCount == l->reportInterval) {
    l->receivedBytesHook(l->context, l->receivedCount);
    l->receivedCount = 0;
  }
  return 1;
}

// lastByteRaw separates framing from data: a quoted ETX yields the same lastByte as a bare one,
// but with lastByteRaw 0, so it does not end the packet.
int ReadDecodedByte(BPlusLink* l) {
  l->lastByteRaw = 1;
  if (!ReadRawByte(l)) return 0;
  if (l->lastByte != kDle) return 1;
  if (!ReadRawByte(l)) return 0;
  l->lastByteRaw = 0;
  uint8_t x = static_cast<uint8_t>(l->lastByte);
  l->lastByte = x >= 0x60 ? static_cast<uint8_t>((x + 0x80) & 0x9F) : static_cast<uint8_t>(x & 0x9F);
  return 1;
}

void ResetCheck(BPlusLink* l) { l->check = l->crcMode ? 0xFFFF : 0; }

void UpdateCheck(BPlusLink* l, uint8_t b) {
  l->check = l->crcMode ? UpdateCrc(b, l->check) : UpdateChecksum(b, l->check);
}

// The check covers the digit, the contents before quoting and the ETX, but neither DLE B nor the
// quoting bytes. The number must be 0 to 9 to stay one digit. Nothing is recorded for resending;
// SendDataPacket does that.
void SendPacket(BPlusLink* l, int length, int number, const uint8_t* contents) {
  ResetCheck(l);
  SendRawByte(l, kDle);
  SendRawByte(l, kLetterB);
  uint8_t digit = static_cast<uint8_t>('0' + number);
  SendRawByte(l, digit);
  UpdateCheck(l, digit);
  for (int i = 0; i < length; ++i) {
    SendQuotedByte(l, contents[i]);
    UpdateCheck(l, contents[i]);
  }
  SendRawByte(l, kEtx);
  UpdateCheck(l, kEtx);
  if (l->crcMode) {
    SendQuotedByte(l, static_cast<uint8_t>(l->check >> 8));
    SendQuotedByte(l, static_cast<uint8_t>(l->check & 0xFF));
  } else {
    SendQuotedByte(l, static_cast<uint8_t>(l->check & 0xFF));
  }
}

// Sequence is shared by both directions, so it must already hold the number being acknowledged.
void SendAck(BPlusLink* l) {
  SendRawByte(l, kDle);
  SendRawByte(l, static_cast<uint8_t>('0' + l->sequence));
}

}  // namespace tarsel::bplus
