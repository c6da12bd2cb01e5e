// Test side of the ZModem wire: a rig (a session on one end of a simulated line, a scripted peer on
// the other), and the peer's own encoder and decoder of headers and subpackets, written from the
// wire format independently of the engine (its CRC is the table-free shift-and-xor form).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness/sim_station.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "harness/sim_world.h"
#include "shell/session.h"

namespace tarsel::zmtest {

using sim::ScriptedPeer;
using sim::SimLine;
using sim::SimStation;
using sim::SimWorld;

// CRC-16/XMODEM of the bytes.
uint16_t Crc16(std::string_view bytes);

std::string HexHeader(int type, uint32_t position);
std::string HexHeaderBytes(int type, const uint8_t b[4], bool upperCase = false);
// Binary CRC-16 header; every control character escaped. ZDATA gets no NULs here.
std::string BinHeader(int type, uint32_t position);
// A data subpacket with CRC-16; every control character escaped.
std::string Subpacket(std::string_view data, int frameEnd);
// Flag bytes as the header carries them: ZF0 is byte 3.
uint32_t Flags(uint8_t zf0, uint8_t zf1 = 0, uint8_t zf2 = 0, uint8_t zf3 = 0);

struct WireHeader {
  int type = -1;      // -1: none within the wait
  char encoding = 0;  // 'A', 'B'
  uint32_t position = 0;
  bool crcOk = false;
  std::string skipped;  // bytes passed over while hunting
};
struct WireSubpacket {
  bool ok = false;  // a frame end and a good CRC
  int frameEnd = 0;
  std::string data;
};

// Reads the engine's bytes from the peer's end, one at a time out of a local buffer.
class PeerLink {
 public:
  explicit PeerLink(ScriptedPeer& p) : p_(p) {}
  int Byte(uint32_t ms);  // -1 on timeout
  WireHeader ReadHeader(uint32_t ms = 20000);
  WireSubpacket ReadSubpacket(uint32_t ms = 20000);
  // Reads bytes until `n` have come or ms of quiet.
  std::string Raw(size_t n, uint32_t ms = 20000);
  void Send(std::string_view b) { p_.Send(b); }
  ScriptedPeer& peer() { return p_; }

 private:
  int Unescaped(uint32_t ms, bool& frameEnd);
  ScriptedPeer& p_;
  std::string buf_;
  size_t at_ = 0;
};

// A session on end a of a line, a scripted peer on end b.
struct Rig {
  explicit Rig(uint32_t baud = 115200, sim::LineModel aToB = {}, sim::LineModel bToA = {});
  SimWorld world;
  SimLine line;
  SimStation station;
  ScriptedPeer peer;
  PeerLink link;
  Session& s() { return station.session; }
  // Runs body on the session (port set up first, output drained after) and peerBody as the peer,
  // both as parties of the world; returns when both are done.
  void Run(const std::function<void(Session&)>& body, const std::function<void(PeerLink&)>& peerBody = {});
};

// The harness's temporary directory, with its files named relative to it.
struct TempDir : sim::TempDir {
  // Writes the file and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    sim::WriteFile(*this / name, content);
    return *this / name;
  }
  std::string Read(const std::string& name) const { return sim::ReadFile(*this / name); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(*this / name); }
};

using sim::RandomBytes;

}  // namespace tarsel::zmtest
