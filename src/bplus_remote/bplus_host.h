// A CompuServe B / B Plus *host*: the remote end of a B+ transfer, which starts every transfer.
// It sends ENQ, opens the B Plus extensions with its own transport-parameter packet when the
// terminal answers "DLE + +", then requests one transfer: a download (the host sends a local file
// to the terminal, offering or refusing a resume) or an upload (the terminal sends a file, which
// the host stores). `tarsel loop -p bplus` runs one against our server; tests use it as the other
// end, and inject line faults by wrapping its byte I/O.
//
// Written from the packet formats alone and sharing no code with the engine, so that it can catch
// the engine's faults. Small on purpose: go-back-N on NAK or silence (ENQ to learn what arrived,
// then resend what is left), bitwise CRC, bounded packets.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarsel::host {

// The byte line the host talks on. The host writes each packet, acknowledgment, NAK or ENQ with
// one call to Write.
class BPlusHostIo {
 public:
  virtual ~BPlusHostIo() = default;
  // One byte, or -1 when none arrived within timeoutMs (or the line is gone).
  virtual int ReadByte(int timeoutMs) = 0;
  virtual void Write(const uint8_t* bytes, size_t n) = 0;
  virtual void Pause(int ms) = 0;
};

// A host on a file descriptor (a pty or a socket), non-blocking I/O with poll().
class FdBPlusHostIo final : public BPlusHostIo {
 public:
  explicit FdBPlusHostIo(int fd) : fd_(fd) {}
  int ReadByte(int timeoutMs) override;
  void Write(const uint8_t* bytes, size_t n) override;
  void Pause(int ms) override;

 private:
  int fd_;
  uint8_t buf_[4096];
  size_t head_ = 0, tail_ = 0;
};

struct BPlusHostOptions {
  bool plus = true;            // open B Plus when the terminal offers it; false: plain B
  bool shortPlusPacket = false;  // send the 15-byte transport packet (no recovery, no file information)
  uint8_t window = 2;          // packets sent or accepted ahead (0 = stop and wait)
  uint8_t blockSize = 4;       // data per packet, in 128-byte units
  bool crc = true;
  bool downloadRecovery = true;  // allow the terminal to resume a partial download
  bool refuseResume = false;   // answer a resume request with T f
  bool fileInformation = true; // send T I with the size before the data (B Plus only)
  std::vector<uint8_t> askQuoted;  // extra characters the terminal is asked to quote
  char transferType = 'B';     // A or B (or anything, to test rejections)
  int timeoutMs = 4000;        // silence before the host asks with ENQ
  int maxRetries = 10;
  int failAfterData = -1;      // download: the host gives up after this many data packets (sends F)
};

struct BPlusHostRequest {
  char direction = 'D';        // D: the host sends `localPath`; U: the terminal sends, stored there
  std::string remoteName;      // the name in the transfer request
  std::string localPath;
};

struct BPlusHostResult {
  bool ok = false;
  std::string error;           // why not, including the terminal's F text
  bool plusSpoken = false;     // the terminal answered DLE + + and the exchange happened
  std::vector<uint8_t> terminalParameters;  // the terminal's plus packet
  bool resumeRequested = false;
  uint64_t resumedFrom = 0;    // bytes the terminal already had (0: from the start)
  uint64_t fileBytes = 0;      // file bytes sent or stored
  int naksReceived = 0, enquiriesReceived = 0, resends = 0;
};

BPlusHostResult RunBPlusHost(BPlusHostIo& io, const BPlusHostOptions& options, const BPlusHostRequest& request);

}  // namespace tarsel::host
