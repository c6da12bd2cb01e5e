// The fault wrapper of the B+ host peer, byte by byte: each fault hits the packet it names on its
// first transmission and leaves the framing intact; resends, repeats and other packets pass as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faulty_host_io.h"

namespace tarsel::host {
namespace {

// The far end of the wrapper: what the host would have put on the line, and what the line holds.
class ScriptedLine final : public BPlusHostIo {
 public:
  std::string input;
  size_t at = 0;
  std::vector<std::string> writes;
  int pausedMs = 0;
  int ReadByte(int) override { return at < input.size() ? static_cast<uint8_t>(input[at++]) : -1; }
  void Write(const uint8_t* b, size_t n) override { writes.emplace_back(reinterpret_cast<const char*>(b), n); }
  void Pause(int ms) override { pausedMs += ms; }
};

// "DLE B n data ETX check", the data and check as encoded on the line (the checks need not be right).
std::string Packet(int n, const std::string& data, const std::string& check) {
  return std::string("\x10" "B") + static_cast<char>('0' + n) + data + "\x03" + check;
}

void Put(FaultyBPlusHostIo& io, const std::string& bytes) {
  io.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Take(FaultyBPlusHostIo& io, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    int b = io.ReadByte(0);
    if (b < 0) break;
    s += static_cast<char>(b);
  }
  return s;
}

TEST(FaultyBPlusHostIo, DownloadFaultsHitTheNamedDataPacketsOnce) {
  ScriptedLine line;
  FaultyBPlusHostIo io(line, Faults([](auto& f) {
                         f.corruptData = {1, 4};
                         f.dropData = {2};
                         f.repeatData = {3};
                         f.silenceAfterData = 3;
                         f.silenceMs = 50;
                       }));
  const std::string request = Packet(1, "TDBf", "A");
  const std::string d0 = Packet(2, "N0", "\x10\x41"), d1 = Packet(3, "N1", "Z"), d2 = Packet(4, "N2", "\x10\x41");
  const std::string d3 = Packet(5, "N3", "\x10\x61"), d4 = Packet(6, "N4", "\x01");
  for (const std::string& w : {request, d0, d1, d2, d2, d3, d4, d1}) Put(io, w);
  const std::vector<std::string> want = {
      request, d0,
      Packet(3, "N1", "["),  // a raw printable check byte stays printable
      d2,                    // the dropped packet's resend
      d3, d3,                // repeated
      Packet(6, "N4", "!"),  // a raw control check byte becomes printable
      d1,                    // a resend of a corrupted packet goes out whole
  };
  EXPECT_EQ(line.writes, want);
  EXPECT_EQ(line.pausedMs, 50);
  EXPECT_EQ(io.Fired(), 5);
}

TEST(FaultyBPlusHostIo, UploadFaultsSpoilTheFirstArrivalAndDropOneAck) {
  ScriptedLine line;
  FaultyBPlusHostIo io(line, Faults([](auto& f) { f.dropAck = {1}; f.nakData = {0}; }));
  const std::string a = Packet(2, "Nab", "\x10\x45"), b = Packet(3, "Ncd", "q");
  line.input = a + a + b;
  Put(io, Packet(1, "TUBf", "x"));
  EXPECT_EQ(Take(io, a.size()), Packet(2, "Nab", "\x10\x44"));
  Put(io, "\x15");
  EXPECT_EQ(Take(io, a.size()), a);
  Put(io, "\x10" "2");  // data packet 0 accepted
  Put(io, "\x10" "2");  // asked with ENQ: the same number again, no new acceptance
  EXPECT_EQ(Take(io, b.size()), b);
  Put(io, "\x10" "3");  // data packet 1 accepted: its acknowledgment is lost
  Put(io, "\x10" "3");  // asked again: the same number, no new acceptance
  const std::vector<std::string> want = {Packet(1, "TUBf", "x"), "\x15", "\x10" "2", "\x10" "2", "\x10" "3"};
  EXPECT_EQ(line.writes, want);
  EXPECT_EQ(io.Fired(), 2);
}

// After the plus packets agree on CRC every packet has two check units; a quoted CRC byte that
// reads "DLE B" must not be taken for the start of a packet.
TEST(FaultyBPlusHostIo, FollowsTheCheckMethodThePlusPacketsAgreeOn) {
  ScriptedLine line;
  FaultyBPlusHostIo io(line, Faults([](auto& f) { f.nakData = {0, 1}; }));
  const std::string plus = "+\x10\x42\x10\x42\x10\x44\x10\x41";  // window 2, 2, block 4, CRC
  const std::string terminalPlus = Packet(2, plus, "k");
  const std::string d = Packet(3, "Nxy", "\x10\x42\x10\x42"), e = Packet(4, "Nzz", "AB");
  line.input = terminalPlus + d + d + e;
  Put(io, Packet(1, plus, "c"));
  EXPECT_EQ(Take(io, terminalPlus.size()), terminalPlus);
  Put(io, "\x10" "2");
  EXPECT_EQ(Take(io, d.size()), Packet(3, "Nxy", "\x10\x43\x10\x42"));
  Put(io, "\x15");
  EXPECT_EQ(Take(io, d.size()), d);
  Put(io, "\x10" "3");
  EXPECT_EQ(Take(io, e.size()), Packet(4, "Nzz", "@B"));
  EXPECT_EQ(io.Fired(), 2);
}

}  // namespace
}  // namespace tarsel::host
