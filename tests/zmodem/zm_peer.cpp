/*
 * Encodes ZModem headers and data subpackets, decodes the ones the engine sends, and runs a
 * session against a scripted peer in simulated time. The encoders take the CRC-16 over the plain
 * bytes and escape or hex-encode afterwards; the decoders undo that before they check it. Header
 * and subpacket reads share one buffer and one position, so a caller must read the items in the
 * order they come on the wire.
 */
#include "zm_peer.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "shell/progress_window.h"
#include "shell/serial_port.h"

namespace tarsel::zmtest {
namespace {

constexpr char kZdle = 0x18;

// True when bits 5 and 6 are both clear: 0x00-0x1F and 0x80-0x9F. That takes in ZDLE itself
// (0x18), so a data byte of that value cannot be taken for an escape.
bool Control(uint8_t c) { return (c & 0x60) == 0; }

// Flipping bit 6 moves a control character out of the control range: 0x18 goes out as 18 58, and
// Unescaped turns 0x58 back into 0x18.
void PutEscaped(std::string& out, uint8_t c) {
  if (Control(c)) {
    out += kZdle;
    out += static_cast<char>(c ^ 0x40);
  } else {
    out += static_cast<char>(c);
  }
}

std::string HexPair(uint8_t b, bool upper) {
  char t[3];
  std::snprintf(t, sizeof t, upper ? "%02X" : "%02x", b);
  return t;
}

// Lowest byte first: 0x00012345 becomes 45 23 01 00.
void PositionBytes(uint32_t p, uint8_t b[4]) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(p >> (8 * i));
}

}  // namespace

// Works from the top bit down, starting at 0. For the single byte 0x01 the register starts at
// 0x0100, seven shifts bring it to 0x8000, and the eighth drops the top bit and leaves 0x1021.
// Empty input gives 0.
uint16_t Crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc ^= static_cast<uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// zf0 sits in the top byte because PositionBytes sends the lowest byte first: Flags(0x23) is
// 0x23000000 and goes out as 00 00 00 23.
uint32_t Flags(uint8_t zf0, uint8_t zf1, uint8_t zf2, uint8_t zf3) {
  return static_cast<uint32_t>(zf3) | static_cast<uint32_t>(zf2) << 8 | static_cast<uint32_t>(zf1) << 16 |
         static_cast<uint32_t>(zf0) << 24;
}

// upperCase changes only the digits; the CRC is over the five binary bytes, so it is the same for
// both cases.
std::string HexHeaderBytes(int type, const uint8_t b[4], bool upperCase) {
  std::string covered(1, static_cast<char>(type));
  covered.append(reinterpret_cast<const char*>(b), 4);
  uint16_t crc = Crc16(covered);
  std::string out = "**\x18" "B";
  for (unsigned char c : covered) out += HexPair(c, upperCase);
  out += HexPair(static_cast<uint8_t>(crc >> 8), upperCase) + HexPair(static_cast<uint8_t>(crc), upperCase);
  out += "\r\x8a";
  // Types 3 and 8 go without the closing XON.
  if (type != 8 && type != 3) out += '\x11';
  return out;
}

std::string HexHeader(int type, uint32_t position) {
  uint8_t b[4];
  PositionBytes(position, b);
  return HexHeaderBytes(type, b);
}

std::string BinHeader(int type, uint32_t position) {
  uint8_t b[4];
  PositionBytes(position, b);
  std::string covered(1, static_cast<char>(type));
  covered.append(reinterpret_cast<const char*>(b), 4);
  uint16_t crc = Crc16(covered);
  std::string out = "*\x18" "A";
  for (unsigned char c : covered) PutEscaped(out, c);
  PutEscaped(out, static_cast<uint8_t>(crc >> 8));
  PutEscaped(out, static_cast<uint8_t>(crc));
  return out;
}

// The CRC covers the data and the frame end, but not the ZDLE between them. The frame end itself
// goes out unescaped, since ZDLE plus that byte is what marks the end.
std::string Subpacket(std::string_view data, int frameEnd) {
  std::string out;
  for (unsigned char c : data) PutEscaped(out, c);
  out += kZdle;
  out += static_cast<char>(frameEnd);
  std::string covered(data);
  covered += static_cast<char>(frameEnd);
  uint16_t crc = Crc16(covered);
  PutEscaped(out, static_cast<uint8_t>(crc >> 8));
  PutEscaped(out, static_cast<uint8_t>(crc));
  return out;
}

// Takes what is already there without waiting, and only if that is nothing waits up to ms for one
// byte. The limit is per byte, so a longer read can take many times ms in total.
int PeerLink::Byte(uint32_t ms) {
  if (at_ == buf_.size()) {
    buf_ = p_.Read(1 << 16, 0);
    if (buf_.empty()) buf_ = p_.Read(1, ms);
    at_ = 0;
    if (buf_.empty()) return -1;
  }
  return static_cast<unsigned char>(buf_[at_++]);
}

std::string PeerLink::Raw(size_t n, uint32_t ms) {
  std::string out;
  while (out.size() < n) {
    int c = Byte(ms);
    if (c < 0) break;
    out += static_cast<char>(c);
  }
  return out;
}

// Bare XON and XOFF, with or without the high bit, are dropped as flow control. After ZDLE, 'h' to
// 'k' come back with frameEnd set, which tells them from the same letters as data. A timeout gives
// -1, even in the middle of an escape.
int PeerLink::Unescaped(uint32_t ms, bool& frameEnd) {
  frameEnd = false;
  for (;;) {
    int c = Byte(ms);
    if (c < 0) return -1;
    if (c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93) continue;
    if (c != kZdle) return c;
    c = Byte(ms);
    if (c < 0) return -1;
    if (c >= 'h' && c <= 'k') {
      frameEnd = true;
      return c;
    }
    if (c == 'l') return 0x7F;
    if (c == 'm') return 0xFF;
    return c ^ 0x40;
  }
}

// A header with a bad CRC is still returned, with crcOk false. On a timeout type stays -1, and
// skipped holds what was passed over.
WireHeader PeerLink::ReadHeader(uint32_t ms) {
  WireHeader h;
  for (;;) {
    int c = Byte(ms);
    if (c < 0) return h;
    if (c != '*') {
      h.skipped += static_cast<char>(c);
      continue;
    }
    // Swallows a run of stars, so the two of a hex header and the one of a binary header both lead
    // to the ZDLE check.
    while ((c = Byte(ms)) == '*') {
    }
    if (c != kZdle) {
      if (c >= 0) h.skipped += static_cast<char>(c);
      continue;
    }
    int enc = Byte(ms);
    std::string covered;
    uint16_t crc = 0;
    if (enc == 'B') {
      std::string digits = Raw(14, ms);
      if (digits.size() < 14) return h;
      uint8_t v[7];
      for (int i = 0; i < 7; ++i) v[i] = static_cast<uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
      covered.assign(reinterpret_cast<char*>(v), 5);
      crc = static_cast<uint16_t>(v[5] << 8 | v[6]);
      // Only the line end is taken here. An XON after it stays in the buffer, where Unescaped
      // drops it and the next ReadHeader puts it in skipped.
      Raw(2, ms);  // CR, LF
    } else if (enc == 'A') {
      int v[7];
      bool fe;
      for (int i = 0; i < 7; ++i) {
        v[i] = Unescaped(ms, fe);
        if (v[i] < 0) return h;
      }
      for (int i = 0; i < 5; ++i) covered += static_cast<char>(v[i]);
      crc = static_cast<uint16_t>(v[5] << 8 | v[6]);
    } else {
      h.skipped += static_cast<char>(enc);
      continue;
    }
    h.encoding = static_cast<char>(enc);
    h.type = static_cast<unsigned char>(covered[0]);
    for (int i = 0; i < 4; ++i) h.position |= static_cast<uint32_t>(static_cast<unsigned char>(covered[1 + i])) << (8 * i);
    h.crcOk = Crc16(covered) == crc;
    return h;
  }
}

WireSubpacket PeerLink::ReadSubpacket(uint32_t ms) {
  WireSubpacket sp;
  for (;;) {
    bool fe;
    int c = Unescaped(ms, fe);
    if (c < 0) return sp;
    if (!fe) {
      sp.data += static_cast<char>(c);
      continue;
    }
    sp.frameEnd = c;
    // The CRC bytes may be escaped too, so they are read the same way as data, high byte first.
    int hi = Unescaped(ms, fe);
    int lo = Unescaped(ms, fe);
    if (hi < 0 || lo < 0) return sp;
    std::string covered = sp.data + static_cast<char>(c);
    sp.ok = Crc16(covered) == static_cast<uint16_t>(hi << 8 | lo);
    return sp;
  }
}

// The members are built in the order they are declared: the line needs the world, station and peer
// each need an end of the line, and link needs the peer.
Rig::Rig(uint32_t baud, sim::LineModel aToB, sim::LineModel bToA)
    : line(world, std::move(aToB), std::move(bToA)), station(world, line.a()), peer(world, line.b()), link(peer) {
  line.a().baudRate = baud;
  station.host.protocol = kZModem;
}

void Rig::Run(const std::function<void(Session&)>& body, const std::function<void(PeerLink&)>& peerBody) {
  // Declared outside the block so that the joins come after hold is gone; the threads need the
  // clock to move before they can finish.
  std::thread t, p;
  {
    SimWorld::Party hold(world);  // both parties join before either can move the clock
    t = sim::SpawnParty(world, [&] {
      Session& se = station.session;
      se.sessionProtocol = kZModem;
      // The direction is copied from the host when the thread starts, so a test must set it before
      // it calls Run.
      se.sessionDirection = station.host.direction;
      CommOpenPort(se);
      CreateProgressWindow(se, 1, 0);  // as the session does: its Cancel button now counts
      body(se);
      CommWaitDrained(se);
    });
    if (peerBody) p = sim::SpawnParty(world, [&] { peerBody(link); });
  }
  t.join();
  // Without a peerBody no second thread was started, and joining an empty std::thread would throw.
  if (p.joinable()) p.join();
}

}  // namespace tarsel::zmtest
