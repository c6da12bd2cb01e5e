// Helpers of the Kermit tests: packets built by the published rules (independently of the engine),
// a simulated-line rig, temporary directories and file contents.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "harness/sim_station.h"
#include "harness/temp_dir.h"
#include "harness/test_files.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"

namespace tarsel::sim {

// A packet as the Kermit protocol book defines it: the type-1 check over the full sum,
// s + ((s AND 192) / 64), AND 63.
inline std::string Pkt(char type, int seq, std::string_view data, char eol = '\r') {
  std::string p(1, '\x01');
  p += static_cast<char>(data.size() + 35);
  p += static_cast<char>(seq + 32);
  p += type;
  p += data;
  unsigned sum = 0;
  for (size_t i = 1; i < p.size(); ++i) sum += static_cast<unsigned char>(p[i]);
  p += static_cast<char>(((sum + ((sum & 192) / 64)) & 63) + 32);
  p += eol;
  return p;
}

// A packet with the type-3 check: the 16-bit CRC (x^16 + x^12 + x^5 + 1, low bit first, start 0)
// of LEN, SEQ, TYPE and DATA, worked four bits at a time as the protocol book describes it
// (0x1081 = 010201 octal), independently of the engine's bitwise loop; sent as three characters,
// tochar of bits 12..15, 6..11 and 0..5.
inline uint16_t Crc16Nibbles(std::string_view bytes) {
  unsigned crc = 0;
  for (unsigned char c : bytes) {
    unsigned q = (crc ^ c) & 0x0F;
    crc = (crc >> 4) ^ (q * 0x1081);
    q = (crc ^ (c >> 4)) & 0x0F;
    crc = (crc >> 4) ^ (q * 0x1081);
  }
  return static_cast<uint16_t>(crc);
}
inline std::string Pkt3(char type, int seq, std::string_view data, char eol = '\r') {
  std::string p(1, '\x01');
  p += static_cast<char>(data.size() + 37);
  p += static_cast<char>(seq + 32);
  p += type;
  p += data;
  unsigned crc = Crc16Nibbles(std::string_view(p).substr(1));
  p += static_cast<char>(((crc >> 12) & 0x0F) + 32);
  p += static_cast<char>(((crc >> 6) & 0x3F) + 32);
  p += static_cast<char>((crc & 0x3F) + 32);
  p += eol;
  return p;
}

// The block check characters of `checkType` over `covered` (LEN .. DATA), by the published rules:
// type 1 the folded sum, type 2 the 12-bit sum as two characters, type 3 the CRC above.
inline std::string CheckChars(std::string_view covered, int checkType) {
  unsigned sum = 0;
  for (unsigned char c : covered) sum += c;
  std::string out;
  if (checkType == 3) {
    unsigned crc = Crc16Nibbles(covered);
    out += static_cast<char>(((crc >> 12) & 0x0F) + 32);
    out += static_cast<char>(((crc >> 6) & 0x3F) + 32);
    out += static_cast<char>((crc & 0x3F) + 32);
  } else if (checkType == 2) {
    out += static_cast<char>(((sum >> 6) & 0x3F) + 32);
    out += static_cast<char>((sum & 0x3F) + 32);
  } else {
    out += static_cast<char>(((sum + ((sum & 192) / 64)) & 63) + 32);
  }
  return out;
}

// A packet of any check type, in the basic format.
inline std::string PktN(char type, int seq, std::string_view data, int checkType, char eol = '\r') {
  std::string p(1, '\x01');
  p += static_cast<char>(data.size() + 2 + checkType + 32);
  p += static_cast<char>(seq + 32);
  p += type;
  p += data;
  p += CheckChars(std::string_view(p).substr(1), checkType);
  p += eol;
  return p;
}

// A long packet: LEN " ", SEQ, TYPE, LENX1, LENX2 (data and check characters, 95 * x1 + x2), the
// header check (the folded sum of LEN .. LENX2), DATA, the block check over LEN .. DATA.
inline std::string PktLong(char type, int seq, std::string_view data, int checkType, char eol = '\r') {
  const size_t extended = data.size() + static_cast<size_t>(checkType);
  std::string p = "\x01 ";
  p += static_cast<char>(seq + 32);
  p += type;
  p += static_cast<char>(extended / 95 + 32);
  p += static_cast<char>(extended % 95 + 32);
  p += CheckChars(std::string_view(p).substr(1), 1);
  p += data;
  p += CheckChars(std::string_view(p).substr(1), checkType);
  p += eol;
  return p;
}

// The six basic Send-Init parameters: MAXL 94, TIME 10, no padding, PADC NUL, EOL CR, QCTL "#"
// (what a basic peer sends, and the start of ours).
inline const std::string kBasicParams = std::string("~* ") + '\x40' + "-#";
// Ours: the basic six, QBIN "N" (no 8th-bit prefixing), CHKT "3" (asking for the 16-bit CRC).
inline const std::string kOurParams = kBasicParams + "N3";
// Our sender's Send-Init: QBIN "Y" (willing to prefix 8th bits, which a receiver on a 7-bit or
// parity line asks for), CHKT "3".
inline const std::string kOurSendInit = kBasicParams + "Y3";
// With the extensions: then REPT " " (none), CAPAS "." (14: long packets, windows, attributes),
// WINDO "?" (31), MAXLX1/MAXLX2 "~~" (94 * 95 + 94 = 9024).
inline const std::string kOurExtParams = kOurSendInit + " .?~~";

struct KermitRig {
  explicit KermitRig(LineModel aToB = {}, LineModel bToA = {}) : line(world, aToB, bToA) {}
  SimWorld world;
  SimLine line;
  SimStation station{world, line.a()};
  ScriptedPeer peer{world, line.b()};
  Session& s = station.session;

  // Runs fn as the station's party with the port set up as for Kermit, and the peer beside it.
  void Run(std::function<void(Session&)> fn, std::function<void()> peerFn = {}) {
    std::thread p, party;
    {
      SimWorld::Party hold(world);  // the clock stands still until both parties have joined
      if (peerFn) p = SpawnParty(world, peerFn);
      party = SpawnParty(world, [&] {
        s.sessionProtocol = kKermit;
        s.sessionDirection = station.host.direction;
        CreateProgressWindow(s, 1, 0);  // its view takes the Cancel presses
        CommOpenPort(s);
        fn(s);
        CommWaitDrained(s);
      });
    }
    party.join();
    if (p.joinable()) p.join();
  }

  // Runs a Kermit entry on the station (a sender or receiver) with a scripted peer beside it.
  uint16_t RunEngine(EngineEntry entry, std::function<void()> peerFn) {
    station.host.protocol = kKermit;
    uint16_t result = 0xFFFF;
    Run([&](Session& session) { result = entry(session); }, std::move(peerFn));
    return result;
  }
};

// n bytes in which every value 0..255 occurs (a seeded shuffle of repeating runs).
inline std::string AllByteValues(size_t n, uint32_t seed = 1) {
  std::string d(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    d[i] = static_cast<char>(i < 256 ? i : (x >> 16) & 0xFF);
  }
  return d;
}

}  // namespace tarsel::sim
