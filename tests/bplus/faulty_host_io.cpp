#include "faulty_host_io.h"

namespace tarsel::host {
namespace {

constexpr uint8_t ETX = 0x03, ENQ = 0x05, DLE = 0x10;
constexpr size_t kHeadBytes = 8;

bool IsControl(uint8_t b) { return b < 0x20 || (b >= 0x80 && b <= 0x9F); }

uint8_t Unquote(uint8_t x) {
  if (x >= 0x40 && x <= 0x5F) return static_cast<uint8_t>(x - 0x40);
  if (x >= 0x60 && x <= 0x7F) return static_cast<uint8_t>(x + 0x20);
  return x;
}

// A wrong value for one encoded check unit that keeps the framing: the quoted byte of a DLE pair
// stays in its range, a raw printable byte stays printable, a raw control byte becomes printable.
uint8_t Spoiled(uint8_t b, bool quoted) { return static_cast<uint8_t>(b ^ (!quoted && IsControl(b) ? 0x20 : 0x01)); }

// The decoded data of a packet "DLE B n data ETX check" and where its check starts.
std::vector<uint8_t> Decode(const uint8_t* p, size_t n, size_t& checkAt) {
  std::vector<uint8_t> data;
  size_t i = 3;
  for (; i < n && p[i] != ETX; ++i) data.push_back(p[i] == DLE && i + 1 < n ? Unquote(p[++i]) : p[i]);
  checkAt = i + 1;
  return data;
}

}  // namespace

void FaultyBPlusHostIo::Write(const uint8_t* bytes, size_t n) {
  // The host writes each packet, acknowledgment, NAK or ENQ with one call.
  if (n >= 4 && bytes[0] == DLE && bytes[1] == 'B') return WritePacket(bytes, n);
  if (n == 2 && bytes[0] == DLE && bytes[1] >= '0' && bytes[1] <= '9') {
    int digit = bytes[1] - '0';
    bool accepts = digit == (seq_ + 1) % 10;  // a repeat is acknowledged with the old number
    seq_ = digit;
    if (accepts && isData_ && number_ == digit && faults_.dropAck.erase(acceptedData_++)) {
      ++fired_;
      return;
    }
  }
  line_.Write(bytes, n);
}

void FaultyBPlusHostIo::WritePacket(const uint8_t* bytes, size_t n) {
  int number = bytes[2] - '0';
  bool fresh = number == (seq_ + 1) % 10;  // a resend carries a number already used
  if (fresh) seq_ = number;
  size_t checkAt = 0;
  std::vector<uint8_t> data = Decode(bytes, n, checkAt);
  if (!data.empty() && data[0] == '+') hostAsksCrc_ = data.size() > 4 && data[4] != 0;
  if (!fresh || data.empty() || data[0] != 'N') return line_.Write(bytes, n);
  int index = sentData_++;
  if (faults_.dropData.count(index)) {
    ++fired_;
  } else {
    std::vector<uint8_t> w(bytes, bytes + n);
    if (faults_.corruptData.count(index) && checkAt < n) {
      bool quoted = w[checkAt] == DLE && checkAt + 1 < n;
      size_t at = quoted ? checkAt + 1 : checkAt;
      w[at] = Spoiled(w[at], quoted);
      ++fired_;
    }
    line_.Write(w.data(), w.size());
    if (faults_.repeatData.count(index)) {
      line_.Write(bytes, n);
      ++fired_;
    }
  }
  if (index == faults_.silenceAfterData) {
    line_.Pause(faults_.silenceMs);
    ++fired_;
  }
}

void FaultyBPlusHostIo::Keep(uint8_t b) {
  if (head_.size() < kHeadBytes) head_.push_back(b);
  if (head_.size() != 1) return;
  isData_ = b == 'N';
  // Only a packet the host would take as the next one: a repeat keeps its good check.
  if (isData_ && fresh_ && faults_.nakData.erase(acceptedData_)) {
    spoil_ = true;
    ++fired_;
  }
}

int FaultyBPlusHostIo::CheckByte(int b, bool quoted) {
  if (spoil_ && checkLeft_ == (crc_ ? 2 : 1)) b = Spoiled(static_cast<uint8_t>(b), quoted);
  if (--checkLeft_ > 0) {
    in_ = In::kCheck;
    return b;
  }
  in_ = In::kIdle;
  // The terminal's plus packet settles the check method of every packet after it.
  if (!head_.empty() && head_[0] == '+') crc_ = hostAsksCrc_ && head_.size() > 4 && head_[4] != 0;
  return b;
}

int FaultyBPlusHostIo::ReadByte(int timeoutMs) {
  int b = line_.ReadByte(timeoutMs);
  if (b < 0) {
    in_ = In::kIdle;  // the host drops a packet cut by silence and looks for the next
    return b;
  }
  switch (in_) {
    case In::kIdle:
      if (b == DLE) in_ = In::kDle;
      break;
    case In::kDle: in_ = b == 'B' ? In::kNumber : In::kIdle; break;
    case In::kNumber:
      number_ = b - '0';
      fresh_ = number_ == (seq_ + 1) % 10;
      isData_ = spoil_ = false;
      head_.clear();
      in_ = In::kBody;
      break;
    case In::kBody:
      if (b == DLE) in_ = In::kBodyDle;
      else if (b == ETX) {
        checkLeft_ = crc_ ? 2 : 1;
        in_ = In::kCheck;
      } else if (b == ENQ) {
        in_ = In::kIdle;  // the host takes it as an enquiry and drops the packet
      } else {
        Keep(static_cast<uint8_t>(b));
      }
      break;
    case In::kBodyDle:
      Keep(Unquote(static_cast<uint8_t>(b)));
      in_ = In::kBody;
      break;
    case In::kCheck:
      if (b == DLE) in_ = In::kCheckDle;
      else b = CheckByte(b, false);
      break;
    case In::kCheckDle: b = CheckByte(b, true); break;
  }
  return b;
}

}  // namespace tarsel::host
