/*
 * Plays the remote end of four transfer protocols as fixed scripts, so that a test can put any
 * bytes into the announced name. The public functions switch on the remote to pick a protocol
 * number, an engine entry or an offering script. A script sends a packet, reads the answer and,
 * where the rest depends on it, returns early unless the answer lets the transfer go on. B+ can
 * also run the other way: the peer asks for a file and gathers the data packets it acknowledges.
 * Nothing is kept between calls.
 */
#include "faults/hostile_peers.h"

#include <algorithm>

#include "bplus/bplus_adapter.h"
#include "kermit/kermit_receive.h"
#include "tests/bplus/bplus_wire.h"
#include "tests/kermit/kermit_test_support.h"
#include "xymodem/xy_blocks.h"
#include "xymodem/xy_receiver.h"
#include "zm_peer.h"
#include "zmodem/zmodem_receiver.h"

namespace tarsel::sim::faults {
namespace {

const std::string kAckS = "\x06", kEotS = "\x04";

// Up to 128 bytes go into a short block, anything longer into a 1024-byte one: a 300-character
// name plus its 2 bytes of header makes 302. Data beyond 1024 bytes would be cut off by the
// resize.
std::string XyBlock(uint16_t number, std::string data) {
  uint16_t size = data.size() > 128 ? 1024 : 128;
  data.resize(size, number == 0 ? '\0' : '\x1A');
  // Room for the largest block: 3 header bytes, 1024 of data and 2 of CRC.
  uint8_t out[1029];
  size_t n = XyFrameBlock(reinterpret_cast<const uint8_t*>(data.data()), number, size, true, out);
  return std::string(reinterpret_cast<char*>(out), n);
}

void OfferYModem(ScriptedPeer& p, const std::string& name) {
  if (p.Read(1, 10000) != "C") return;
  // The explicit length 2 keeps the leading NUL, and the split literal stops "\02" from being read
  // as one octal escape. With an empty name the block therefore starts with NUL.
  p.Send(XyBlock(0, name + std::string("\0" "2", 2)));
  if (p.Read(2, 5000) != kAckS + "C") return;  // refused (cancel), or the empty name ended the batch
  p.Send(XyBlock(1, "ok"));
  if (p.Read(1, 5000) != kAckS) return;
  p.Send(kEotS);
  if (p.Read(2, 5000) != kAckS + "C") return;
  p.Send(XyBlock(0, ""));
  p.Read(1, 5000);
}

void FinishZModem(zmtest::PeerLink& l) {
  l.Send(zmtest::HexHeader(zm::ZFIN, 0));
  // Skips up to four other headers before the answering ZFIN; the closing "OO" goes out even if
  // none came.
  for (int i = 0; i < 5; ++i)
    if (l.ReadHeader(5000).type == zm::ZFIN) break;
  l.Send("OO");
}

void OfferZModem(ScriptedPeer& p, const std::string& name) {
  zmtest::PeerLink l(p);
  if (l.ReadHeader().type != zm::ZRINIT) return;
  l.Send(zmtest::BinHeader(zm::ZFILE, 0) + zmtest::Subpacket(name + '\0' + "2 0 0" + '\0', zm::ZCRCW));
  zmtest::WireHeader h = l.ReadHeader();
  if (h.type == zm::ZRPOS) {
    // The data starts at offset 0 whatever position was asked for, and ZEOF carries the file's
    // length, 2.
    l.Send(zmtest::BinHeader(zm::ZDATA, 0) + zmtest::Subpacket("ok", zm::ZCRCE) + zmtest::HexHeader(zm::ZEOF, 2));
    h = l.ReadHeader();
  }
  if (h.type == zm::ZRINIT || h.type == zm::ZSKIP) FinishZModem(l);
}

// The type letter of the first packet in what arrived, or 0.
char KermitType(const std::string& got) {
  // The type is the third byte after the mark, behind length and sequence number.
  size_t at = got.find('\x01');
  return at != std::string::npos && at + 3 < got.size() ? got[at + 3] : 0;
}

// A name as a Kermit sender puts it in the F packet: control characters prefixed, within the
// 91 data characters a basic packet holds.
std::string KermitField(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    std::string piece;
    // Flipping bit 6 makes the character printable: 0x01 becomes "#A", 0x7F becomes "#?".
    if (c < 0x20 || c == 0x7F) piece = std::string("#") + static_cast<char>(c ^ 0x40);
    else if (c == '#') piece = "##";
    else piece = std::string(1, static_cast<char>(c));
    // Stops before a piece that does not fit whole, so a prefix is never parted from its
    // character: at 90 characters, "#A" is left out.
    if (out.size() + piece.size() > 91) break;
    out += piece;
  }
  return out;
}

void OfferKermit(ScriptedPeer& p, const std::string& name) {
  auto exchange = [&](const std::string& packet) {
    p.Send(packet);
    return KermitType(p.ReadUntilQuiet(200, 15000));
  };
  if (exchange(Pkt('S', 0, kBasicParams)) != 'Y') return;
  if (exchange(Pkt('F', 1, KermitField(name))) != 'Y') return;
  if (exchange(Pkt('D', 2, "ok")) != 'Y') return;
  if (exchange(Pkt('Z', 3, "")) != 'Y') return;
  exchange(Pkt('B', 4, ""));
}

// The packets in the engine's B+ output: number and decoded contents.
std::vector<std::pair<int, std::string>> BPlusPackets(const std::string& got) {
  std::vector<std::pair<int, std::string>> out;
  // The literal is split because "\x10B" would be a single hex escape.
  for (size_t at = got.find("\x10" "B"); at != std::string::npos && at + 2 < got.size();
       at = got.find("\x10" "B", at + 1)) {
    std::string contents;
    size_t i = at + 3;
    for (; i < got.size() && got[i] != '\x03'; ++i) {
      unsigned char c = static_cast<unsigned char>(got[i]);
      if (c == 0x10 && i + 1 < got.size()) {
        unsigned char q = static_cast<unsigned char>(got[++i]);
        // Undoes the quoting: 'C' (0x43) gives 0x03, and 0x60 gives 0x80. A quoted ETX thus never
        // ends the packet early.
        c = static_cast<unsigned char>(q >= 0x60 ? q + 0x20 : q - 0x40);
      }
      contents.push_back(static_cast<char>(c));
    }
    // A packet cut off before its ETX is dropped, so it is not acknowledged either.
    if (i < got.size()) out.emplace_back(got[at + 2] - '0', contents);
  }
  return out;
}

// Acknowledges every packet in `got`; returns their contents.
std::vector<std::string> AckBPlus(ScriptedPeer& p, const std::string& got) {
  std::vector<std::string> contents;
  for (auto& [number, c] : BPlusPackets(got)) {
    p.Send(bplus::test::Ack(number));
    contents.push_back(c);
  }
  return contents;
}

void OfferBPlus(ScriptedPeer& p, const std::string& name) {
  if (p.Read(5, 10000).empty()) return;  // DLE + + DLE 0
  p.Send(bplus::test::Frame(1, "TDB" + name));
  std::string got = p.ReadUntilQuiet(300, 20000);
  if (got != bplus::test::Ack(1)) {  // refused: a failure packet to acknowledge
    AckBPlus(p, got);
    p.ReadUntilQuiet(300, 20000);
    return;
  }
  p.Send(bplus::test::Frame(2, "Nok"));
  p.ReadUntilQuiet(300, 20000);
  p.Send(bplus::test::Frame(3, "TC"));
  p.ReadUntilQuiet(300, 20000);
}

}  // namespace

const char* RemoteName(Remote r) {
  switch (r) {
    case Remote::kYModem: return "YModem";
    case Remote::kZModem: return "ZModem";
    case Remote::kKermit: return "Kermit";
    case Remote::kBPlus: return "B+";
  }
  return "?";
}

uint16_t RemoteProtocol(Remote r) {
  switch (r) {
    case Remote::kYModem: return kYModem;
    case Remote::kZModem: return kZModem;
    case Remote::kKermit: return kKermit;
    case Remote::kBPlus: return kBPlus;
  }
  return 0;
}

EngineEntry RemoteReceiver(Remote r) {
  switch (r) {
    case Remote::kYModem: return YModemReceive;
    case Remote::kZModem: return ZModemReceive;
    case Remote::kKermit: return KermitReceive;
    case Remote::kBPlus: return bplus::RunBPlusSession;
  }
  return nullptr;
}

void OfferNamedFile(Remote r, ScriptedPeer& peer, const std::string& name) {
  switch (r) {
    case Remote::kYModem: OfferYModem(peer, name); break;
    case Remote::kZModem: OfferZModem(peer, name); break;
    case Remote::kKermit: OfferKermit(peer, name); break;
    case Remote::kBPlus: OfferBPlus(peer, name); break;
  }
}

std::string RequestUpload(ScriptedPeer& peer, const std::string& name) {
  if (peer.Read(5, 10000).empty()) return "";
  peer.Send(bplus::test::Frame(1, "TUB" + name));
  std::string data;
  // Silence normally ends the loop; the limit of 50 rounds stops an engine that keeps sending. A
  // refusal leaves the result empty, since only packets of type N add to it.
  for (int round = 0; round < 50; ++round) {
    std::string got = peer.ReadUntilQuiet(300, 20000);
    if (got.empty()) break;
    for (const std::string& c : AckBPlus(peer, got))
      if (!c.empty() && c[0] == 'N') data += c.substr(1);
  }
  return data;
}

}  // namespace tarsel::sim::faults
