// Test helpers for the B+ engine: a link on a scripted wire, and packets framed the way a host
// sends them.
#pragma once
#include <cstdlib>
#include <string>
#include <vector>

#include "bplus/bplus_callbacks.h"

namespace tarsel::bplus::test {

// What the link reads (-1 entries are timeouts; past the end every read times out) and writes.
struct Wire {
  std::vector<int> in;
  size_t at = 0;
  std::string out;
};

inline int WireRead(void* c, int) {
  Wire* w = static_cast<Wire*>(c);
  return w->at < w->in.size() ? w->in[w->at++] : -1;
}
inline int WireWrite(void* c, int b) {
  static_cast<Wire*>(c)->out.push_back(static_cast<char>(b));
  return 1;
}

struct TestLink {
  Wire wire;
  BPlusLink* l;
  explicit TestLink(int bufferSize = 0, int plusMode = 1) {
    l = CreateLink(std::malloc, std::free);
    l->context = &wire;
    l->readByte = WireRead;
    l->writeByte = WireWrite;
    l->bufferSize = bufferSize;
    ResetLink(l, plusMode, 4800);
  }
  ~TestLink() { DestroyLink(l); }
  TestLink(const TestLink&) = delete;
  TestLink& operator=(const TestLink&) = delete;
  void Feed(const std::string& bytes) {
    for (unsigned char c : bytes) wire.in.push_back(c);
  }
  void Timeout() { wire.in.push_back(-1); }
};

inline bool DefaultQuoted(unsigned char b) {
  return b == 0x03 || b == 0x05 || b == 0x10 || b == 0x11 || b == 0x13 || b == 0x15;
}

inline void PutQuoted(std::string& out, unsigned char b, bool all) {
  bool control = b < 0x20 || (b >= 0x80 && b <= 0x9F);
  if (control && (all || DefaultQuoted(b))) {
    out.push_back(0x10);
    out.push_back(static_cast<char>(b < 0x20 ? b + 0x40 : b - 0x20));
  } else {
    out.push_back(static_cast<char>(b));
  }
}

// DLE B digit, contents quoted (the default set, or every control character), ETX, check.
inline std::string Frame(int number, const std::string& contents, bool crc = false, bool quoteAll = false) {
  std::string out = "\x10" "B";
  char digit = static_cast<char>('0' + number);
  out.push_back(digit);
  uint16_t check = crc ? 0xFFFF : 0;
  auto add = [&](unsigned char b) { check = crc ? UpdateCrc(b, check) : UpdateChecksum(b, check); };
  add(static_cast<unsigned char>(digit));
  for (unsigned char b : contents) {
    PutQuoted(out, b, quoteAll);
    add(b);
  }
  out.push_back(0x03);
  add(0x03);
  if (crc) {
    PutQuoted(out, static_cast<unsigned char>(check >> 8), quoteAll);
    PutQuoted(out, static_cast<unsigned char>(check & 0xFF), quoteAll);
  } else {
    PutQuoted(out, static_cast<unsigned char>(check & 0xFF), quoteAll);
  }
  return out;
}

inline std::string Ack(int digit) { return std::string("\x10") + static_cast<char>('0' + digit); }

}  // namespace tarsel::bplus::test
