// Fuzz target: the B+ receive state machine, the transport-parameter combiner and the transfer
// level behind them. The engine is driven as the adapter drives it: the first byte picks the
// terminal's start (plain B or B Plus with checksum or CRC) and whether the whole dispatch runs or
// only the packet receiver; the rest is what the host sends. Files live in memory: a download is
// written into a bounded buffer, an upload reads a fixed pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bplus/bplus_callbacks.h"

using namespace tarsel::bplus;

namespace {

struct Context {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  size_t written = 0;   // bytes the engine put on the line
  size_t stored = 0;    // bytes of the download file
  bool open = false;
};

Context& C(void* c) { return *static_cast<Context*>(c); }
void NoCount(void*, int) {}
void NoSignal(void*) {}
int ReadByte(void* c, int) {
  Context& x = C(c);
  return x.at < x.size ? x.data[x.at++] : -1;
}
int WriteByte(void* c, int) {
  ++C(c).written;
  return 1;
}
void Delay(void*, int) {}
int NotCancelled(void*) { return 0; }
void Progress(void*, int n) {
  if (n < 0) __builtin_trap();
}
void Status(void*, const char* text) {
  if (std::strlen(text) > 1000) __builtin_trap();
}
void Announce(void*, char* name) {
  if (!std::memchr(name, 0, kNameBufferSize)) __builtin_trap();
}
void Size(void*, int32_t) {}
void Mode(void*, int, int, int) {}
int OpenReceive(void* c, const char* name, int, int noResume, int* resuming) {
  if (!std::memchr(name, 0, kNameBufferSize)) __builtin_trap();
  Context& x = C(c);
  if (noResume) x.stored = 0;
  *resuming = !noResume && x.stored > 0;
  x.open = true;
  return 5;
}
int OpenSend(void* c, const char*, int) {
  C(c).open = true;
  return 6;
}
void Close(void* c, int) { C(c).open = false; }
long Read(void*, int handle, uint8_t* buffer, int count) {
  if (handle != 6 || count < 0) __builtin_trap();
  int n = count < 300 ? count : 300;
  for (int i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(i * 7);
  return n;
}
long Write(void* c, int handle, const uint8_t* buffer, int count) {
  if (handle != 5 || count < 0) __builtin_trap();
  volatile uint8_t sink = 0;
  for (int i = 0; i < count; ++i) sink = sink ^ buffer[i];  // ASan checks every byte handed out
  C(c).stored += static_cast<size_t>(count);
  return count;
}
int32_t FileSize(void* c, int) { return static_cast<int32_t>(C(c).stored); }
void SeekEnd(void*, int) {}
void BeepNone(void*, int) {}
void* Allocate(size_t n) { return std::malloc(n); }
void Release(void* p) { std::free(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  Context ctx{data + 1, size - 1};
  BPlusLink* link = CreateLink(Allocate, Release);
  if (!link) return 0;
  link->context = &ctx;
  link->sentBytesHook = NoCount;
  link->receivedBytesHook = NoCount;
  link->enquiryHook = NoSignal;
  link->nakHook = NoSignal;
  link->readByte = ReadByte;
  link->writeByte = WriteByte;
  link->delaySeconds = Delay;
  link->writeCancelled = NotCancelled;
  BPlusServices sv{};
  sv.link = link;
  sv.isCancelled = NotCancelled;
  sv.uploadProgress = Progress;
  sv.downloadProgress = Progress;
  sv.showStatus = Status;
  sv.announceFile = Announce;
  sv.reportFileSize = Size;
  sv.setTransferMode = Mode;
  sv.openForReceive = OpenReceive;
  sv.openForSend = OpenSend;
  sv.closeFile = Close;
  sv.readFile = Read;
  sv.writeFile = Write;
  sv.fileSize = FileSize;
  sv.seekToEnd = SeekEnd;
  sv.beep = BeepNone;
  sv.context = &ctx;
  if (ResetLink(link, mode & 1, 9600)) {
    if (mode & 2) {
      // Only the packet layer: accepted packets, acknowledged or not, with parameters combined.
      for (int turn = 0; turn < 32 && ctx.at < ctx.size; ++turn) {
        if (AwaitPacket(link, 0, (mode >> 2) & 1)) {
          if (link->receivedLength < 0 || link->receivedLength > link->bufferSize + 1) __builtin_trap();
          if (link->receivedLength > 0 && link->receiveBuffer[0] == kPlus) {
            ExchangeTransportParameters(link);
            if (link->bufferSize < 1 || link->sendWindow < 0 || link->sendWindow >= kRingSlots) __builtin_trap();
          }
        }
      }
    } else {
      // The adapter's lead-in, then the host's packets as the engine serves them.
      for (int turn = 0; turn < 8 && ctx.at < ctx.size; ++turn) {
        int b = link->readByte(link->context, 1);
        if (b == kEnq) {
          AnswerEnquiry(link);
          continue;
        }
        if (b != kDle || link->readByte(link->context, 1) != kLetterB) continue;
        DispatchHostPacket(&sv);
        if (ctx.open) __builtin_trap();  // every path closes the file it opened
        ResetLink(link, 1, 9600);
      }
    }
  }
  DestroyLink(link);
  return 0;
}
