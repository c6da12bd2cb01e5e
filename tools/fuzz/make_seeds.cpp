// Writes the seed corpora: conversations framed by the engines' own writers, the same bytes the
// byte-exact tests check. Run: make_seeds <corpus dir>; it fills <dir>/<target>/.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bplus/bplus_callbacks.h"
#include "fuzz_line.h"
#include "kermit/kermit_link.h"
#include "shell/serial_port.h"
#include "xymodem/xy_blocks.h"
#include "zmodem/zmodem_frames.h"
#include "zmodem/zmodem_sender.h"

using namespace tarsel;

namespace {

// Set by main before the first seed is written, because Put builds its paths under it.
std::string root;

// The mode byte goes first because the fuzz targets take their settings from data[0]. The mkdir
// result is ignored, since the directory already exists from a target's second seed on. A file
// that cannot be opened is skipped without a message.
void Put(const char* target, const char* name, uint8_t mode, const std::string& bytes) {
  std::string dir = root + "/" + target;
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fputc(mode, f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A session that records what its writers put on the line.
struct Recorder {
  fuzz::FuzzSession f{nullptr, 0};
  std::string out;
  // The line keeps a pointer to out, and the session keeps pointers into f, so a Recorder must
  // stay where it was built.
  Recorder() { f.line->capture = &out; }
  std::string Take() {
    // Bytes may still wait in the serial layer's queue; unflushed, they would end up in the next
    // piece. The swap then leaves out empty for that piece.
    CommFlush(*f.s);
    std::string r;
    r.swap(out);
    return r;
  }
};

// The data must not exceed kLongBlock, or the copy overruns the buffer. "hello" makes a short
// block, 5 bytes and then kSub fill; the 300-byte body makes a long one. The 5 spare bytes in out
// hold the start byte, the number, its complement and up to two check bytes.
std::string Block(const std::string& data, int number, bool crc) {
  uint8_t in[kLongBlock] = {}, out[kLongBlock + 5];
  uint16_t size = data.size() > kShortBlock ? kLongBlock : kShortBlock;
  std::memset(in, kSub, size);
  std::memcpy(in, data.data(), data.size());
  size_t n = XyFrameBlock(in, static_cast<uint16_t>(number), size, crc, out);
  return std::string(reinterpret_cast<char*>(out), n);
}

void XyModemSeeds() {
  std::string header(128, '\0');
  XyWriteHeader(reinterpret_cast<uint8_t*>(header.data()), "dir/notes.txt", 3000, 014351234567, 0100644);
  std::string body(300, 'x');
  Put("xymodem", "checksum_blocks", 0, Block("hello", 1, false) + Block(body, 2, false) + "\x04");
  // In the xymodem target's mode byte, 1 selects CRC, 2 streaming and 4 the first-block state,
  // which fits a batch opening with block 0.
  Put("xymodem", "crc_header_data_eot", 1 | 4, Block(header, 0, true) + Block(body, 1, true) + "\x04\x04");
  Put("xymodem", "crc_empty_header", 1 | 4, Block(std::string(), 0, true));
  Put("xymodem", "streaming_1k", 1 | 2, Block(header, 0, true) + Block(std::string(1024, 'y'), 1, true));
  Put("xymodem", "cancel", 1, "\x18\x18\x18\x18\x18");
  // Whole engines: mode = protocol, bit 7 for a send.
  Put("engines", "xmodem_receive", 0, Block("hello", 1, false) + Block(body, 2, false) + "\x04");
  Put("engines", "ymodem_receive", 3, Block(header, 0, true) + Block(body, 1, true) + "\x04" + Block(std::string(), 0, true));
  // A send seed holds the receiver's side: "C" asks for CRC blocks, and each 0x06 acknowledges
  // one.
  Put("engines", "xmodem1k_send", 0x80 | 2, std::string("C") + std::string(8, '\x06'));
  Put("engines", "ymodem_send", 0x80 | 3, std::string("C\x06C") + std::string(30, '\x06') + "C\x06");
}

void ZModemSeeds() {
  Recorder r;
  ZmState z;
  uint8_t h[4] = {};
  ZmSendHexHeader(*r.f.s, z, zm::ZRQINIT, h);
  std::string rqinit = r.Take();
  ZmBuildFileInfo(z, "report.txt", 1500, 014351234567);
  ZmSendBinaryHeader(*r.f.s, z, zm::ZFILE, h);
  ZmSendDataSubpacket(*r.f.s, z, z.txBuffer, 40, zm::ZCRCW);
  std::string file = r.Take();
  std::string payload;
  // Every byte value occurs once, so the writer meets each one it has to escape.
  for (int i = 0; i < 256; ++i) payload.push_back(static_cast<char>(i));
  ZmStorePosition(z, 0);
  ZmSendBinaryHeader(*r.f.s, z, zm::ZDATA, z.txHeader);
  ZmSendDataSubpacket(*r.f.s, z, reinterpret_cast<const uint8_t*>(payload.data()), 256, zm::ZCRCG);
  ZmSendDataSubpacket(*r.f.s, z, reinterpret_cast<const uint8_t*>(payload.data()), 100, zm::ZCRCE);
  // The end position must equal the data sent: 256 bytes closed by ZCRCG, which continues the
  // frame, plus 100 closed by ZCRCE, which ends it, make 356.
  ZmStorePosition(z, 356);
  ZmSendHexHeader(*r.f.s, z, zm::ZEOF, z.txHeader);
  std::string data = r.Take();
  // The same data with every control character escaped, as after a ZSINIT with TESCCTL.
  ZmState e;
  // A separate state keeps the flag away from z, which still has to write the ZFIN below.
  e.escapeAllControls = 1;
  ZmSendBinaryHeader(*r.f.s, e, zm::ZDATA, h);
  ZmSendDataSubpacket(*r.f.s, e, reinterpret_cast<const uint8_t*>(payload.data()), 256, zm::ZCRCW);
  std::string escaped = r.Take();
  uint8_t fin[4] = {};
  ZmSendHexHeader(*r.f.s, z, zm::ZFIN, fin);
  std::string finish = r.Take();
  // After the mode byte the target takes one byte for the largest subpacket (0xFF: 1,021 bytes).
  const std::string big = "\xFF";
  // The target reads (mode >> 2) & 7 as the subpacket reads after a header that announces no data,
  // so 4 * 1 asks for one and 4 * 2 for two.
  Put("zmodem", "rqinit_file", 4 * 1, big + rqinit + file);
  Put("zmodem", "data_eof_fin", 4 * 2, big + data + finish);
  Put("zmodem", "escape_all", 1 + 4 * 1, big + escaped);
  Put("zmodem", "cancel", 0, big + std::string(8, '\x18'));
  Put("engines", "zmodem_receive", 5, rqinit + file + data + finish);
  // The capability flags travel in the last header byte; the zero buffer length in the first two
  // lets the sender stream without pauses.
  uint8_t rinit[4] = {0, 0, 0, zm::CANFDX | zm::CANOVIO};
  ZmSendHexHeader(*r.f.s, z, zm::ZRINIT, rinit);
  std::string zrinit = r.Take();
  ZmStorePosition(z, 0);
  ZmSendHexHeader(*r.f.s, z, zm::ZRPOS, z.txHeader);
  std::string zrpos = r.Take();
  Put("engines", "zmodem_send", 0x80 | 5, zrinit + zrpos + zrinit + std::string("OO"));
}

void KermitSeeds() {
  Recorder r;
  KermitState k;
  KermitResetLink(*r.f.s, k);
  char params[kKermitBufferSize] = {};
  KermitPutParams(params);
  KermitSendPacket(*r.f.s, k, 'S', 0, kKermitParamCount, params);
  std::string init = r.Take();
  k.checkType = 1;
  KermitSendPacket(*r.f.s, k, 'F', 1, 9, "FILE1.TXT");
  // Packet data is passed already quoted: #M is CR (77 ^ 64 = 13) and #J is LF (74 ^ 64 = 10), so
  // 14 characters carry 12 file bytes.
  KermitSendPacket(*r.f.s, k, 'D', 2, 14, "Hello#M#Jworld");
  KermitSendPacket(*r.f.s, k, 'Z', 3, 0, "");
  KermitSendPacket(*r.f.s, k, 'B', 4, 0, "");
  std::string rest1 = r.Take();
  k.checkType = 3;
  KermitSendPacket(*r.f.s, k, 'F', 1, 9, "FILE1.TXT");
  KermitSendPacket(*r.f.s, k, 'D', 2, 14, "Hello#M#Jworld");
  KermitSendPacket(*r.f.s, k, 'E', 3, 6, "Failed");
  std::string rest3 = r.Take();
  Put("kermit", "type1_batch", 0, init + rest1);
  // The mode must match the checkType that framed the batch: bit 0 clear selects type 1, set
  // selects type 3.
  Put("kermit", "type3_batch", 1, init + rest3);
  Put("kermit", "basic_init", 0, std::string("\x01" ") S~* @-#Y", 10) + "\r");
  Put("engines", "kermit_receive", 6, init + rest1);
  k.checkType = 1;
  // These are the receiver's replies, numbered 0 to 7. The first carries its parameters, with
  // numbers offset by 32: "~" is a maximum length of 94, "*" a timeout of 10 and "-" an end of
  // line of 13.
  KermitSendPacket(*r.f.s, k, 'Y', 0, 6, "~* @-#");
  for (int n = 1; n < 8; ++n) KermitSendPacket(*r.f.s, k, 'Y', static_cast<int16_t>(n), 0, "");
  Put("engines", "kermit_send", 0x80 | 6, r.Take());
}

struct Capture {
  std::string out;
};
// The link hands back its context pointer, which must therefore be a Capture.
int CaptureWrite(void* c, int b) {
  static_cast<Capture*>(c)->out.push_back(static_cast<char>(b));
  return 1;
}
int NoRead(void*, int) { return -1; }

void BPlusSeeds() {
  Capture cap;
  bplus::BPlusLink* l = bplus::CreateLink(std::malloc, std::free);
  l->context = &cap;
  l->readByte = NoRead;
  l->writeByte = CaptureWrite;
  bplus::ResetLink(l, 1, 4800);
  // The host's plus packet (18 bytes): window 2, 4 x 128 bytes, CRC, download recovery.
  auto packet = [&](int n, const std::string& contents) {
    // Each call starts from an empty capture and returns a copy, so earlier packets survive the
    // next clear.
    cap.out.clear();
    bplus::SendPacket(l, static_cast<int>(contents.size()), n, reinterpret_cast<const uint8_t*>(contents.data()));
    return cap.out;
  };
  
  // The explicit lengths keep the NUL bytes, at which a plain literal would stop: 7 + 8 + 3 gives
  // 18.
  std::string plus = std::string("+\x01\x02\x04\x01\x00\x00", 7) + std::string(8, '\x00') + std::string("\x01\x00\x01", 3);
  std::string download = packet(1, plus) + packet(2, "TDBreport.txt");
  std::string info = packet(3, std::string("TI\x00\x00", 4) + "1000 ");
  std::string data = packet(4, "N" + std::string(200, 'd'));
  std::string end = packet(5, "TC");
  // Plain B: the lead-in is read by the engine's caller, so seeds start at DLE B.
  Put("bplus", "plus_download", 1, download + info + data + end);
  Put("bplus", "plain_download", 1, packet(1, "TDBplain.bin") + packet(2, "N" + std::string(100, 'e')) + packet(3, "TC"));
  // The literal is split so that each hex escape ends before the digit; "\x101" would read as a
  // single escape.
  Put("bplus", "upload", 1, packet(1, "TUBsend.bin") + std::string("\x10" "1\x10" "2\x10" "3", 6));
  Put("bplus", "packets_only", 2 | 4, download + std::string("\x05\x15\x03", 3) + data);
  bplus::ResetLink(l, 1, 4800);
  // Set after the reset, so the reset cannot overwrite it. The 50 DLE bytes in the second packet
  // make the writer quote its data.
  l->crcMode = 1;
  Put("bplus", "crc_packets", 2, packet(1, "TDBcrc.bin") + packet(2, "N" + std::string(50, '\x10')));
  bplus::DestroyLink(l);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus dir>\n");
    return 2;
  }
  root = argv[1];
  // Put creates only the directory below root, so root has to exist first.
  mkdir(root.c_str(), 0755);
  XyModemSeeds();
  ZModemSeeds();
  KermitSeeds();
  BPlusSeeds();
  return 0;
}
