// B+ session start: the answer to the host's ENQ and the transport-parameter exchange.
//
// The 18-byte plus packet, as this engine sends it (offset: meaning = value):
//   0 type '+'            1 send window (2, 0 without plusMode)   2 receive window = 2
//   3 block size / 128    4 check method = 1 (CRC)                5 quote level byte
//   6 transport layer = 0 7..10 quote set 00..1F                  11..14 quote set 80..9F
//   15 download recovery = 2   16 upload recovery = 0             17 file information = 1
// Quote-set byte 7+i lists characters 8i..8i+7, bit 0x80 first.
#include <algorithm>

#include "bplus/bplus_callbacks.h"

namespace tarsel::bplus {
namespace {

constexpr int kOurReceiveWindow = 2;
constexpr int kOurCheckMethod = 1;
constexpr int kOurDownloadRecovery = 2;

int CharacterLevel(int c) {
  if (c < 0x20) {
    switch (c) {
      case kEtx: case kEnq: case kDle: case kDc1: case kDc3: case kNak: return 0;
      case 0x00: return 1;
      default: return 3;
    }
  }
  return (c == 0x91 || c == 0x93) ? 2 : 3;
}

uint8_t LevelByte(int level) {
  static constexpr uint8_t kByteForLevel[4] = {1, 0, 2, 3};
  return kByteForLevel[level];
}

}  // namespace

uint8_t QuoteLevelByte(const BPlusLink* l) {
  int level = 0;
  for (int c = 0; c < 0x20 && level < 3; ++c) {
    if (l->quoteTable[c] & 0x01) level = std::max(level, CharacterLevel(c));
    if (l->quoteTable[c] & 0x10) level = std::max(level, CharacterLevel(c + 0x80));
  }
  return LevelByte(level);
}

void AnswerEnquiry(BPlusLink* l) {
  ResetLink(l, l->plusMode, 0);
  if (l->plusMode == 1) {
    SendRawByte(l, kDle);
    SendRawByte(l, kPlus);
    SendRawByte(l, kPlus);
  }
  SendAck(l);
}

int ExchangeTransportParameters(BPlusLink* l) {
  uint8_t* ours = l->sendBuffer;
  ours[0] = kPlus;
  ours[1] = l->plusMode ? 2 : 0;
  ours[2] = kOurReceiveWindow;
  ours[3] = static_cast<uint8_t>(l->bufferSize / 128);
  ours[4] = kOurCheckMethod;
  ours[5] = 0;
  ours[6] = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t low = 0, high = 0;
    for (int j = 0; j < 8; ++j) {
      if (l->quoteTable[8 * i + j] & 0x01) low |= static_cast<uint8_t>(0x80 >> j);
      if (l->quoteTable[8 * i + j] & 0x10) high |= static_cast<uint8_t>(0x80 >> j);
    }
    ours[7 + i] = low;
    ours[11 + i] = high;
  }
  ours[15] = kOurDownloadRecovery;
  ours[16] = 0;
  ours[17] = 1;

  // The host's packet; bytes it lacks count as 0.
  uint8_t host[kTransportPacketSize] = {};
  std::copy_n(l->receiveBuffer, std::min(l->receivedLength, kTransportPacketSize), host);

  int window = std::min<int>(host[2], ours[1]);
  // A block size of 0 would leave no room for data: take it as the smallest block, 128 bytes.
  int blocks = std::max(1, std::min<int>(host[3], ours[3]));
  int bufferSize = blocks * 128 + 1;
  int crcMode = std::min<int>(host[4], kOurCheckMethod);
  l->downloadRecovery = std::min<int>(host[15], kOurDownloadRecovery);

  uint8_t levelByte;
  if (l->receivedLength >= kTransportPacketSize) {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 8; ++j) {
        if (host[7 + i] & (0x80 >> j)) l->quoteTable[8 * i + j] |= 0x01;
        if (host[11 + i] & (0x80 >> j)) l->quoteTable[8 * i + j] |= 0x10;
      }
    levelByte = LevelByte(0);
  } else {
    levelByte = QuoteLevelByte(l);
  }
  // The plus packet and any repetition of it quote every control character of both ranges.
  l->quoteAll = 1;
  ours[5] = levelByte;

  int ok = SendDataPacket(l, kTransportPacketSize) && WaitAllAcknowledged(l);
  if (ok) {
    l->crcMode = crcMode;
    l->bufferSize = bufferSize;
    l->sendWindow = window;
    ok = ReallocateBuffers(l);
  }
  l->quoteAll = 0;
  return ok;
}

}  // namespace tarsel::bplus
