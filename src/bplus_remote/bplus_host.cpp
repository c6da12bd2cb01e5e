// The B / B Plus host: start-up, transport parameters, the transfer request, windowed sending and
// in-order receiving.
#include "bplus_remote/bplus_host.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>

namespace tarsel::host {

// Runs one host-side transfer over a byte line. RunBPlusHost builds a Host, which must finish
// Start before Download or Upload, because Start fixes the check method, window, block size and
// quoting used from then on. Outgoing packets pass through Queue, which numbers them, keeps a copy
// in out_ and frames them; acknowledgments read by ReadEvent remove the copies, and what remains
// can be sent again. Both directions share one packet number, seq_. A terminal packet that arrives
// while sending is parked in pendingPacket_, which stops Pump so that the caller can look at it.
int FdBPlusHostIo::ReadByte(int timeoutMs) {
  if (head_ == tail_) {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    // A poll error is reported like a timeout, so callers see one kind of silence and handle it
    // with their retry counts.
    if (r <= 0) return -1;
    ssize_t n = read(fd_, buf_, sizeof buf_);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
      // On a closed line poll returns at once, so without this short sleep the callers' retry
      // loops would use up their attempts almost instantly and spin.
      Pause(timeoutMs > 0 ? std::min(timeoutMs, 50) : 0);  // gone (a pty without its other side)
      return -1;
    }
    // The buffer is refilled after its last byte has been handed out, so resetting both indexes
    // loses nothing.
    head_ = 0;
    tail_ = static_cast<size_t>(n);
  }
  return buf_[head_++];
}

// Loops until all bytes are written, since a non-blocking descriptor may take part of a packet.
// Nothing is reported on giving up; the caller notices through the missing acknowledgment.
void FdBPlusHostIo::Write(const uint8_t* bytes, size_t n) {
  size_t done = 0;
  int stalls = 0;
  while (done < n) {
    ssize_t w = write(fd_, bytes + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      stalls = 0;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return;
    pollfd p{fd_, POLLOUT, 0};
    // Each failed wait lasts up to a second and any progress resets the count, so about 31 seconds
    // without a byte accepted ends the write.
    if (poll(&p, 1, 1000) <= 0 && ++stalls > 30) return;  // nobody reads: give the bytes up
  }
}

void FdBPlusHostIo::Pause(int ms) {
  // Splits the time as timespec requires, with nanoseconds below one second: 1500 ms becomes 1 s
  // and 500000000 ns.
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

namespace {

constexpr uint8_t ETX = 0x03, ENQ = 0x05, DLE = 0x10, NAK = 0x15;
constexpr size_t kMaxPacket = 4200;  // more than any block size the byte can announce

// The B checksum: rotate left, then add with the carry folded back in.
uint8_t ChecksumStep(uint8_t sum, uint8_t b) {
  // Example: sum 0xC1 rotates to 0x83; adding 0x80 gives 0x103, and folding the carry back leaves
  // 0x04.
  unsigned r = ((sum << 1) | (sum >> 7)) & 0xFF;
  unsigned t = r + b;
  return static_cast<uint8_t>(t > 0xFF ? (t & 0xFF) + 1 : t);
}

// Bitwise CRC with polynomial 0x1021, high bit first. The callers supply the start value 0xFFFF.
// It serves both packet checks and the comparison of a partial file on resume.
uint16_t CrcStep(uint16_t crc, uint8_t b) {
  crc ^= static_cast<uint16_t>(b << 8);
  for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  return crc;
}

enum class Kind { kTimeout, kAck, kNak, kEnq, kPacket, kBadPacket };
struct Event {
  Kind kind = Kind::kTimeout;
  int number = 0;  // the digit of an ack, the number of a packet
  std::vector<uint8_t> data;
};

// A sent packet awaiting acknowledgment. The data is kept unquoted and without its check, so a
// resend goes through Frame again.
struct Outstanding {
  int number;
  std::vector<uint8_t> data;
};

class Host {
 public:
  Host(BPlusHostIo& io, const BPlusHostOptions& o, BPlusHostResult& r) : io_(io), o_(o), r_(r) {
    // The least that must be quoted: ETX, ENQ, DLE and NAK steer the framing, and 0x11 and 0x13
    // are XON and XOFF. Start may add to this set but takes nothing out.
    for (uint8_t c : {0x03, 0x05, 0x10, 0x11, 0x13, 0x15}) quote_[c] = true;
  }

  bool Start();
  bool Download(const BPlusHostRequest& q);
  bool Upload(const BPlusHostRequest& q);

 private:
  // Keeps the first reason, so a later, more general failure does not hide the cause. It returns
  // false to let callers fail in one statement.
  bool Fail(const std::string& why) {
    if (r_.error.empty()) r_.error = why;
    return false;
  }
  // Numbers are a single digit, so 9 is followed by 0.
  int Next() const { return (seq_ + 1) % 10; }
  // Quoting moves a control byte into the printable range behind a DLE: 0x03 goes out as DLE 0x43,
  // and 0x91 as DLE 0x71. ReadDecoded undoes this. Bytes outside the two control ranges pass
  // unchanged, whatever quote_ says.
  void PutQuoted(std::vector<uint8_t>& out, uint8_t b, bool all) const {
    bool control = b < 0x20 || (b >= 0x80 && b <= 0x9F);
    if (control && (all || quote_[b])) {
      out.push_back(DLE);
      out.push_back(static_cast<uint8_t>(b < 0x20 ? b + 0x40 : b - 0x20));
    } else {
      out.push_back(b);
    }
  }
  void Frame(int number, const std::vector<uint8_t>& data, bool quoteAll = false);
  void Ack(int digit) {
    uint8_t a[2] = {DLE, static_cast<uint8_t>('0' + digit)};
    io_.Write(a, 2);
  }
  void Nak() {
    uint8_t n = NAK;
    io_.Write(&n, 1);
  }
  int Read(int timeoutMs) { return io_.ReadByte(timeoutMs); }
  int ReadDecoded(int timeoutMs, bool& raw);
  Event ReadEvent(int timeoutMs);
  Event ReadPacketBody();

  // Sending with a window.
  void Queue(std::vector<uint8_t> data, bool isData);
  bool Release(int digit);
  bool Recover();
  bool Pump(size_t limit);
  bool Drain() { return Pump(0); }
  void HandleIncoming(Event& e);
  // Turns the parked packet into an error text and returns false in either case. An F packet
  // carries its reason after the first byte.
  bool PendingFailure() {
    const std::vector<uint8_t>& p = pendingPacket_;
    if (!p.empty() && p[0] == 'F') return Fail("terminal: " + std::string(p.begin() + 1, p.end()));
    return Fail("unexpected packet from the terminal");
  }

  // The three references are borrowed, so the line, options and result must outlive the Host.
  // Results are written straight into the caller's structure as the transfer runs.
  BPlusHostIo& io_;
  const BPlusHostOptions& o_;
  BPlusHostResult& r_;
  bool quote_[256] = {};
  bool crc_ = false;
  int window_ = 0;
  size_t dataPerPacket_ = 512;
  int seq_ = 0;  // last packet accepted or sent, both directions
  // Oldest first. Release relies on this order when it drops everything up to an acknowledged
  // number.
  std::deque<Outstanding> out_;
  int dataSent_ = 0;
  std::vector<uint8_t> pendingPacket_;  // a packet from the terminal that arrived while sending
  bool havePending_ = false;
};

// The check covers the digit, the unquoted data and the ETX, but not the leading DLE B or the
// quoting. The receiver can therefore compute it on decoded bytes.
void Host::Frame(int number, const std::vector<uint8_t>& data, bool quoteAll) {
  std::vector<uint8_t> w = {DLE, 'B'};
  uint8_t digit = static_cast<uint8_t>('0' + number);
  w.push_back(digit);
  uint8_t sum = ChecksumStep(0, digit);
  uint16_t crc = CrcStep(0xFFFF, digit);
  for (uint8_t b : data) {
    PutQuoted(w, b, quoteAll);
    sum = ChecksumStep(sum, b);
    crc = CrcStep(crc, b);
  }
  w.push_back(ETX);
  sum = ChecksumStep(sum, ETX);
  crc = CrcStep(crc, ETX);
  if (crc_) {
    // The check bytes are quoted too, since their values may equal a control character. The CRC
    // goes high byte first, as ReadPacketBody expects.
    PutQuoted(w, static_cast<uint8_t>(crc >> 8), quoteAll);
    PutQuoted(w, static_cast<uint8_t>(crc), quoteAll);
  } else {
    PutQuoted(w, sum, quoteAll);
  }
  io_.Write(w.data(), w.size());
}

// Reads one byte and undoes quoting. raw tells an unquoted byte from a quoted one with the same
// value: a bare 0x03 ends a packet, while DLE 0x43 also yields 0x03 but is data.
int Host::ReadDecoded(int timeoutMs, bool& raw) {
  int b = Read(timeoutMs);
  raw = true;
  if (b != DLE) return b;
  int x = Read(timeoutMs);
  if (x < 0) return -1;
  raw = false;
  if (x >= 0x40 && x <= 0x5F) return x - 0x40;
  if (x >= 0x60 && x <= 0x7F) return x + 0x20;
  return x;
}

// Reads the rest of a packet after DLE B. Silence part-way leaves the kind at kTimeout, so the
// partial data must not be used; check the kind first.
Event Host::ReadPacketBody() {
  Event e;
  int digit = Read(o_.timeoutMs);
  if (digit < 0) return e;
  e.number = digit - '0';
  uint8_t sum = ChecksumStep(0, static_cast<uint8_t>(digit));
  uint16_t crc = CrcStep(0xFFFF, static_cast<uint8_t>(digit));
  bool raw;
  for (;;) {
    int b = ReadDecoded(o_.timeoutMs, raw);
    if (b < 0) return e;
    if (raw && b == ETX) break;
    // A bare ENQ inside a packet means the sender has given it up and is asking for our state, so
    // the partial packet is dropped.
    if (raw && b == ENQ) {
      e.kind = Kind::kEnq;
      return e;
    }
    if (e.data.size() >= kMaxPacket) {
      e.kind = Kind::kBadPacket;
      return e;
    }
    e.data.push_back(static_cast<uint8_t>(b));
    sum = ChecksumStep(sum, static_cast<uint8_t>(b));
    crc = CrcStep(crc, static_cast<uint8_t>(b));
  }
  sum = ChecksumStep(sum, ETX);
  crc = CrcStep(crc, ETX);
  int c1 = ReadDecoded(o_.timeoutMs, raw);
  if (c1 < 0) return e;
  bool good;
  if (crc_) {
    int c2 = ReadDecoded(o_.timeoutMs, raw);
    if (c2 < 0) return e;
    good = crc == ((c1 << 8) | c2);
  } else {
    good = sum == c1;
  }
  // The digit is tested here rather than when read, so a packet with a damaged number is still
  // consumed to its end instead of being scanned as noise.
  e.kind = good && e.number >= 0 && e.number <= 9 ? Kind::kPacket : Kind::kBadPacket;
  return e;
}

// Skips noise until something meaningful arrives. The timeout applies to each byte, so steady
// noise can make the whole wait longer than timeoutMs.
Event Host::ReadEvent(int timeoutMs) {
  Event e;
  for (;;) {
    int b = Read(timeoutMs);
    if (b < 0) return e;
    if (b == NAK) {
      e.kind = Kind::kNak;
      return e;
    }
    if (b == ENQ) {
      e.kind = Kind::kEnq;
      return e;
    }
    if (b != DLE) continue;  // noise
    int c = Read(timeoutMs);
    if (c < 0) return e;
    if (c >= '0' && c <= '9') {
      e.kind = Kind::kAck;
      e.number = c - '0';
      return e;
    }
    if (c == 'B') return ReadPacketBody();
  }
}

bool Host::Start() {
  // ENQ until the terminal answers "DLE 0", noting whether "DLE + +" came before it.
  for (int attempt = 0; attempt < o_.maxRetries; ++attempt) {
    uint8_t enq = ENQ;
    io_.Write(&enq, 1);
    int prev = -1, prevprev = -1;
    bool answered = false;
    // The last two bytes are remembered so that the three-byte and two-byte answers are found at
    // any position, even with noise around them. After an answer the wait drops from 2000 to 300
    // ms.
    for (int b; (b = Read(answered ? 300 : 2000)) >= 0; prevprev = prev, prev = b) {
      if (prevprev == DLE && prev == '+' && b == '+') r_.plusSpoken = true;
      if (prev == DLE && b == '0') answered = true;  // go on until the line is quiet: there may be two answers
    }
    if (answered) break;
    if (attempt + 1 == o_.maxRetries) return Fail("the terminal does not answer ENQ");
  }
  // The parameters go back to plain B before anything is negotiated, and stay so if the terminal
  // or the options rule out B Plus.
  seq_ = 0;
  crc_ = false;
  window_ = 0;
  dataPerPacket_ = 512;
  if (!r_.plusSpoken || !o_.plus) {
    r_.plusSpoken = false;
    return true;
  }
  std::vector<uint8_t> p(18, 0);
  p[0] = '+';
  p[1] = o_.window;
  p[2] = o_.window;
  p[3] = o_.blockSize;
  p[4] = o_.crc ? 1 : 0;
  p[5] = 1;
  // Bytes 7 to 14 form a bitmap of characters to quote, high bit first. For 0x13 (19), 19 / 8 = 2
  // and 19 % 8 = 3, so bit 0x10 of p[9] is set.
  for (uint8_t c : {0x03, 0x05, 0x10, 0x11, 0x13, 0x15}) p[7 + c / 8] |= static_cast<uint8_t>(0x80 >> (c % 8));
  for (uint8_t c : o_.askQuoted) {
    if (c < 0x20) p[7 + c / 8] |= static_cast<uint8_t>(0x80 >> (c % 8));
    else if (c >= 0x80 && c <= 0x9F) p[11 + (c - 0x80) / 8] |= static_cast<uint8_t>(0x80 >> (c % 8));
  }
  p[15] = o_.downloadRecovery ? 2 : 0;
  p[17] = 1;
  // Cutting at 15 bytes keeps the whole quoting bitmap and drops the fields at 15 to 17.
  if (o_.shortPlusPacket) p.resize(15);
  // The plus packet goes out in checksum mode, every control character quoted; the terminal's
  // plus packet is the answer (it carries the next number), which we acknowledge.
  int number = Next();
  Frame(number, p, true);
  // Timeouts and NAKs count as tries and repeat the packet under the same number. The answer must
  // carry the following number, so with ours at 1 it is 2.
  for (int tries = 0;;) {
    Event e = ReadEvent(o_.timeoutMs);
    if (e.kind == Kind::kPacket && e.number == (number + 1) % 10 && !e.data.empty() && e.data[0] == '+') {
      seq_ = e.number;
      Ack(seq_);
      r_.terminalParameters = e.data;
      break;
    }
    if (e.kind == Kind::kPacket && !e.data.empty() && e.data[0] == 'F')
      return Fail("the terminal sent a failure packet instead of its parameters");
    if (e.kind == Kind::kEnq) {
      Ack(seq_);  // the last packet we accepted
    } else if (e.kind == Kind::kBadPacket) {
      Nak();
    } else if (e.kind == Kind::kTimeout || e.kind == Kind::kNak) {
      if (++tries == o_.maxRetries) return Fail("no answer to the transport parameters");
      Frame(number, p, true);
    }
  }
  std::vector<uint8_t> t = r_.terminalParameters;
  // A shorter answer is padded with zeros, so whatever the terminal left out counts as not
  // supported.
  t.resize(18, 0);
  // Each setting becomes the weaker of the two sides. With our blocks at 4 and theirs at 8,
  // packets carry 4 * 128 = 512 bytes; a block count of 0 is raised to 1.
  window_ = std::min<int>(o_.window, t[2]);
  crc_ = o_.crc && t[4] != 0;
  int blocks = std::min<int>(o_.blockSize, t[3]);
  dataPerPacket_ = static_cast<size_t>(std::max(1, blocks)) * 128;
  // What the terminal asks us to quote.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) {
      if (t[7 + i] & (0x80 >> j)) quote_[8 * i + j] = true;
      if (t[11 + i] & (0x80 >> j)) quote_[0x80 + 8 * i + j] = true;
    }
  return true;
}

// A packet from the terminal while we send: acknowledge it in order, keep it for the caller.
void Host::HandleIncoming(Event& e) {
  if (e.kind == Kind::kEnq) {
    ++r_.enquiriesReceived;
    Ack(seq_);
    return;
  }
  if (e.kind == Kind::kBadPacket) {
    Nak();
    return;
  }
  if (e.kind != Kind::kPacket) return;
  // An F packet is accepted under any number, because a failing terminal may be out of step with
  // us.
  if (e.number == Next() || (!e.data.empty() && e.data[0] == 'F')) {
    seq_ = e.number;
    out_.clear();  // an answer implies that what we sent before it arrived
    Ack(seq_);
    pendingPacket_ = std::move(e.data);
    havePending_ = true;
  } else if (e.number == seq_) {
    // A repeat of the last number means our acknowledgment was lost, so it is sent again without
    // keeping the packet twice.
    Ack(seq_);
  } else {
    Nak();
  }
}

// An acknowledgment covers all earlier packets too: with 3, 4 and 5 outstanding, digit 4 leaves 5.
// An unknown digit changes nothing and returns false.
bool Host::Release(int digit) {
  for (size_t i = out_.size(); i-- > 0;)
    if (out_[i].number == digit) {
      out_.erase(out_.begin(), out_.begin() + static_cast<long>(i) + 1);
      return true;
    }
  return false;
}

// After a NAK or silence: ask with ENQ what the terminal has, then resend what it lacks.
bool Host::Recover() {
  for (int attempt = 0; attempt < o_.maxRetries; ++attempt) {
    // Let the rest of a window's NAKs pass, then ask.
    for (Event x; (x = ReadEvent(100)).kind != Kind::kTimeout;)
      if (x.kind == Kind::kPacket) HandleIncoming(x);
    if (havePending_) return true;
    uint8_t enq[2] = {ENQ, ENQ};
    io_.Write(enq, 2);
    Event e = ReadEvent(o_.timeoutMs);
    while (e.kind == Kind::kNak) e = ReadEvent(o_.timeoutMs);
    if (e.kind == Kind::kAck) {
      Release(e.number);
      while (ReadEvent(100).kind != Kind::kTimeout) {  // the reply to the second ENQ
      }
      // The whole remainder is resent in order under the old numbers, so the terminal can
      // recognise any it already has.
      for (const Outstanding& p : out_) {
        Frame(p.number, p.data);
        ++r_.resends;
      }
      return true;
    }
    if (e.kind == Kind::kPacket) {
      HandleIncoming(e);
      if (havePending_) return true;
    }
  }
  return Fail("the terminal stopped answering");
}

// Reads acknowledgments until at most `limit` packets are outstanding (0: all acknowledged), or a
// packet from the terminal arrived.
bool Host::Pump(size_t limit) {
  // True can also mean that a terminal packet interrupted the wait, so callers test havePending_
  // afterwards.
  int silent = 0;
  while (out_.size() > limit && !havePending_) {
    Event e = ReadEvent(o_.timeoutMs);
    switch (e.kind) {
      case Kind::kAck:
        Release(e.number);
        silent = 0;
        break;
      case Kind::kNak:
        ++r_.naksReceived;
        if (!Recover()) return false;
        break;
      case Kind::kTimeout:
        if (++silent > o_.maxRetries) return Fail("the terminal stopped answering");
        if (!Recover()) return false;
        break;
      default: HandleIncoming(e); break;
    }
  }
  return true;
}

// The number is taken and the copy stored before the packet goes out. isData marks file data, the
// packets that failAfterData counts; resends bypass this method and are not counted.
void Host::Queue(std::vector<uint8_t> data, bool isData) {
  if (isData) ++dataSent_;
  seq_ = Next();
  out_.push_back({seq_, data});
  Frame(seq_, data);
}

bool Host::Download(const BPlusHostRequest& q) {
  std::ifstream in(q.localPath, std::ios::binary);
  if (!in) return Fail("cannot read " + q.localPath);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::vector<uint8_t> t = {'T', 'D', static_cast<uint8_t>(o_.transferType)};
  t.insert(t.end(), q.remoteName.begin(), q.remoteName.end());
  Queue(t, false);
  if (!Drain()) return false;
  size_t from = 0;
  // The terminal either acknowledges the request, and the file goes from the start, or answers
  // with a packet, here a resume request or a failure.
  if (havePending_) {
    havePending_ = false;
    std::vector<uint8_t> p = pendingPacket_;
    if (!p.empty() && p[0] == 'F') return PendingFailure();
    if (p.size() < 2 || p[0] != 'T' || p[1] != 'r') return Fail("unexpected answer to the transfer request");
    // T r size SP crc: resume when our file starts with exactly those bytes.
    r_.resumeRequested = true;
    std::string text(p.begin() + 2, p.end());
    unsigned long size = std::strtoul(text.c_str(), nullptr, 10);
    size_t sp = text.find(' ');
    unsigned long theirCrc = sp == std::string::npos ? 0 : std::strtoul(text.c_str() + sp + 1, nullptr, 10);
    uint16_t crc = 0xFFFF;
    // The CRC runs over at most the file's own length, so a claimed size beyond the end cannot
    // read past it; such a size is refused just below.
    for (size_t i = 0; i < std::min<size_t>(size, file.size()); ++i) crc = CrcStep(crc, static_cast<uint8_t>(file[i]));
    if (!o_.refuseResume && size <= file.size() && crc == theirCrc) {
      // If the terminal already has the whole file, from equals the file size, the data loop is
      // skipped and T C follows directly.
      from = size;
      r_.resumedFrom = size;
    } else {
      Queue({'T', 'f'}, false);
    }
  }
  if (r_.plusSpoken && o_.fileInformation && !o_.shortPlusPacket) {
    std::vector<uint8_t> info = {'T', 'I', 'B'};
    info.insert(info.end(), q.remoteName.begin(), q.remoteName.end());
    info.push_back(0);
    // The full file size is announced even on a resume, not the part still to be sent.
    std::string size = std::to_string(file.size());
    info.insert(info.end(), size.begin(), size.end());
    Queue(info, false);
  }
  for (size_t at = from; at < file.size(); at += dataPerPacket_) {
    // Waits until at most window_ packets are outstanding and then sends one more: a window of 2
    // allows three in flight, and 0 waits for each acknowledgment.
    if (!Pump(static_cast<size_t>(window_))) return false;
    if (havePending_) return PendingFailure();
    // Tested while data remains, so a file that fits in exactly failAfterData packets finishes
    // normally. A value of 0 fails before the first data packet.
    if (o_.failAfterData >= 0 && dataSent_ == o_.failAfterData) {
      const char* why = "AxHost abort";
      std::vector<uint8_t> f = {'F'};
      f.insert(f.end(), why, why + std::strlen(why));
      Queue(f, false);
      Drain();
      return Fail("failure packet sent");
    }
    size_t n = std::min(dataPerPacket_, file.size() - at);
    std::vector<uint8_t> d = {'N'};
    d.insert(d.end(), file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + n));
    Queue(std::move(d), true);
    r_.fileBytes += n;
  }
  if (!Pump(static_cast<size_t>(window_))) return false;
  if (havePending_) return PendingFailure();
  Queue({'T', 'C'}, false);
  // Success requires that T C itself is acknowledged, not just sent.
  if (!Drain()) return false;
  if (havePending_) return PendingFailure();
  return true;
}

// After the request the terminal leads: this loop acknowledges its packets in order and stores
// their data until T C, a failure or too much silence.
bool Host::Upload(const BPlusHostRequest& q) {
  std::vector<uint8_t> t = {'T', 'U', static_cast<uint8_t>(o_.transferType)};
  t.insert(t.end(), q.remoteName.begin(), q.remoteName.end());
  Queue(t, false);
  std::ofstream outFile;
  int silent = 0;
  for (;;) {
    Event e = ReadEvent(o_.timeoutMs);
    switch (e.kind) {
      case Kind::kAck: Release(e.number); continue;
      case Kind::kEnq:
        ++r_.enquiriesReceived;
        Ack(seq_);
        continue;
      case Kind::kTimeout:
        if (++silent > o_.maxRetries) return Fail("the terminal stopped sending");
        // While the request is unacknowledged, silence suggests it was lost and it is repeated.
        // Afterwards a NAK prompts the terminal to resend.
        if (!out_.empty()) {
          Frame(out_.front().number, out_.front().data);  // our request may be lost
          ++r_.resends;
        } else {
          Nak();
        }
        continue;
      case Kind::kNak:
        ++r_.naksReceived;
        for (const Outstanding& p : out_) Frame(p.number, p.data);
        continue;
      case Kind::kBadPacket: Nak(); continue;
      case Kind::kPacket: break;
    }
    silent = 0;
    bool isF = !e.data.empty() && e.data[0] == 'F';
    if (e.number == seq_ && !isF) {
      Ack(seq_);  // a repeat: our acknowledgment was lost
      continue;
    }
    // A packet ahead of its turn means one was missed. It is refused, not stored, so the file is
    // written strictly in order.
    if (e.number != Next() && !isF) {
      Nak();
      continue;
    }
    bool isData = !e.data.empty() && e.data[0] == 'N';
    seq_ = e.number;
    // A packet in sequence shows that the request arrived, even if its acknowledgment was lost.
    out_.clear();
    Ack(seq_);
    if (isF) return Fail("terminal: " + std::string(e.data.begin() + 1, e.data.end()));
    if (isData) {
      // The file is opened at the first data packet, so a refused request leaves an existing local
      // file untouched.
      if (!outFile.is_open()) {
        outFile.open(q.localPath, std::ios::binary | std::ios::trunc);
        if (!outFile) return Fail("cannot write " + q.localPath);
      }
      outFile.write(reinterpret_cast<const char*>(e.data.data()) + 1, static_cast<long>(e.data.size() - 1));
      r_.fileBytes += e.data.size() - 1;
      continue;
    }
    if (e.data.size() >= 2 && e.data[0] == 'T' && e.data[1] == 'C') {
      // An upload without data still creates an empty file.
      if (!outFile.is_open()) outFile.open(q.localPath, std::ios::binary | std::ios::trunc);
      outFile.close();
      // Tested after close, because buffered bytes may fail to reach the disk only then.
      if (!outFile) return Fail("cannot write " + q.localPath);
      // Stay a moment to acknowledge a repeat of T C, should our ack be lost.
      for (Event x; (x = ReadEvent(500)).kind != Kind::kTimeout;)
        if (x.kind == Kind::kPacket || x.kind == Kind::kEnq) Ack(seq_);
      return true;
    }
    return Fail("unexpected packet from the terminal");
  }
}

}  // namespace

BPlusHostResult RunBPlusHost(BPlusHostIo& io, const BPlusHostOptions& options, const BPlusHostRequest& request) {
  BPlusHostResult r;
  Host h(io, options, r);
  if (!h.Start()) return r;
  // Any direction other than U is run as a download. If Start fails, ok stays false and error
  // holds the reason.
  r.ok = request.direction == 'U' ? h.Upload(request) : h.Download(request);
  return r;
}

}  // namespace tarsel::host
