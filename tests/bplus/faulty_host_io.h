// Line faults for the B+ host peer, injected in its byte I/O: packets sent with a bad check byte,
// lost or repeated, acknowledgments lost, silences. The wrapper follows the packets in both
// directions as the host does (numbers, data packets, the check method the plus packets agree on),
// so a fault hits the packet it names, on its first transmission.
#pragma once
#include <cstdint>
#include <set>
#include <vector>

#include "bplus_remote/bplus_host.h"

namespace tarsel::host {

struct BPlusLineFaults {
  // Download: the host's data packets, by index, first transmission only.
  std::set<int> corruptData;  // sent with a wrong check byte
  std::set<int> dropData;     // not sent
  std::set<int> repeatData;   // sent twice (the second a stale repeat)
  int silenceAfterData = -1;  // the line is silent for silenceMs after this data packet
  int silenceMs = 0;
  // Upload: the terminal's data packets, by index.
  std::set<int> dropAck;  // its acknowledgment is lost
  std::set<int> nakData;  // its first arrival has a bad check byte, so the host answers NAK
};

// Faults set by `set`, as in Faults([](auto& f) { f.dropData = {2}; }).
inline BPlusLineFaults Faults(void (*set)(BPlusLineFaults&)) {
  BPlusLineFaults f;
  set(f);
  return f;
}

class FaultyBPlusHostIo final : public BPlusHostIo {
 public:
  FaultyBPlusHostIo(BPlusHostIo& line, BPlusLineFaults faults) : line_(line), faults_(std::move(faults)) {}
  int ReadByte(int timeoutMs) override;
  void Write(const uint8_t* bytes, size_t n) override;
  void Pause(int ms) override { line_.Pause(ms); }
  // Faults injected so far (a silence counts one).
  int Fired() const { return fired_; }

 private:
  enum class In { kIdle, kDle, kNumber, kBody, kBodyDle, kCheck, kCheckDle };
  void WritePacket(const uint8_t* bytes, size_t n);
  void Keep(uint8_t b);
  int CheckByte(int b, bool quoted);

  BPlusHostIo& line_;
  BPlusLineFaults faults_;  // one-shot faults are used up as they fire
  int fired_ = 0;
  int seq_ = 0;           // the last packet number sent or accepted, as the host counts it
  int sentData_ = 0;      // the host's data packets so far
  int acceptedData_ = 0;  // the terminal's data packets the host accepted so far
  bool hostAsksCrc_ = false, crc_ = false;
  // The terminal's packet being read.
  In in_ = In::kIdle;
  int number_ = -1;
  bool fresh_ = false, isData_ = false, spoil_ = false;
  int checkLeft_ = 0;
  std::vector<uint8_t> head_;  // its first data bytes (the kind, the plus packet's check method)
};

}  // namespace tarsel::host
