// The B+ host adapter: link callbacks over the serial port layer, services over the status
// operations, the host link and the handle-based file calls, and the entry RunBPlusSession.
//
// Beyond the engine's own protocol, the adapter tells the host how the one file of the session
// ended (HC_FILE_DONE or HC_FILE_FAILED): the session posts success for protocol 7 whatever the
// engine returns, so without it a failed transfer would look like a finished one. The remote's
// request alone decides the direction; the host's answers decide what is read or written (see
// AnnounceFile).
#include "bplus/bplus_adapter.h"

#include <cstdlib>

#include "bplus/bplus_callbacks.h"
#include "shell/file_handles.h"
#include "shell/host_link.h"
#include "shell/progress_window.h"
#include "shell/received_file.h"
#include "shell/serial_port.h"

namespace tarsel::bplus {
namespace {

constexpr int kLeadInAttempts = 10;

struct Adapter {
  Session* s;
  int sendingFlag = 0;     // bit 0 of the last transfer mode: 1 only for an upload
  bool announced = false;  // a file was announced, so the host gets its outcome
  // How the host wants the file it was last told of created (its answer to AnnounceIncomingFile):
  // the engine announces and opens a file in two calls.
  ReceiveCreate create = ReceiveCreate::kAsEngineOpens;
};

Session& S(void* c) { return *static_cast<Adapter*>(c)->s; }

// Link callbacks.
void NoCount(void*, int) {}
void NoSignal(void*) {}
int ReadByte(void* c, int seconds) {
  int b = CommGetByte(S(c), static_cast<uint16_t>(seconds * 1000));
  return b < 0 ? -1 : b;
}
int WriteByte(void* c, int byte) { return CommPutByte(S(c), static_cast<uint16_t>(byte & 0xFF)) ? 1 : 0; }
void DelaySeconds(void* c, int seconds) { DelayMs(S(c), static_cast<uint16_t>(seconds * 1000)); }
int WriteCancelled(void* c) { return S(c).cancelRequested != 0; }

// Services.
int IsCancelled(void* c) { return S(c).cancelRequested; }
void Progress(void* c, int n) {
  Session& s = S(c);
  ReportProgress(s, s.window.transferredBytes + static_cast<uint16_t>(n), 0);
}
void ShowStatus(void* c, const char* text) { ReportStatus(S(c), text); }
// The remote side chooses the direction of a B+ transfer; the direction the host reported plays
// no part. The host sees an upload and a download alike (one buffer holding the remote's name), so
// a host that asked for marks gets one first, as a marker text that never reaches the window:
// "bplusUpload" (the remote asks for a file) or "bplusDownload" (it sends one). A host refuses by
// answering an empty buffer: the open fails and the engine sends its failure packet.
void AnnounceFile(void* c, char* buffer) {
  Adapter& a = *static_cast<Adapter*>(c);
  a.announced = true;
  if (a.s->options.bplus.marks) SendStatusText(*a.s, a.sendingFlag ? kBPlusMarkUpload : kBPlusMarkDownload);
  if (a.sendingFlag) GetNextOutgoingFile(*a.s, buffer, kNameBufferSize, buffer, kNameBufferSize);
  else a.create = AnnounceIncomingFile(*a.s, buffer, kNameBufferSize, buffer, kNameBufferSize);
}
void ReportSize(void* c, int32_t size) { ReportFileSize(S(c), static_cast<uint32_t>(size)); }
void SetTransferMode(void* c, int, int mode, int) { static_cast<Adapter*>(c)->sendingFlag = mode & 1; }
int OpenReceive(void* c, const char* name, int, int noResume, int* resuming) {
  return OpenReceivedHandle(S(c), name, noResume, static_cast<Adapter*>(c)->create, resuming);
}
int OpenSend(void*, const char* name, int mode) {
  int access = mode == 1 ? kReadOnly : mode == 2 ? kWriteOnly : kReadWrite;
  return LOpen(name, access);
}
void CloseFile(void*, int handle) { LClose(handle); }
long ReadFile(void*, int handle, uint8_t* buffer, int count) { return LRead(handle, buffer, static_cast<size_t>(count)); }
long WriteFile(void*, int handle, const uint8_t* buffer, int count) {
  return count == 0 ? 0 : LWrite(handle, buffer, static_cast<size_t>(count));
}
int32_t FileSize(void* c, int handle) {
  long at = LLseek(handle, 0, kSeekCur);
  long size = LLseek(handle, 0, kSeekEnd);
  LLseek(handle, at, kSeekSet);
  ReportFileSize(S(c), static_cast<uint32_t>(size));
  return static_cast<int32_t>(size);
}
void SeekToEnd(void*, int handle) { LLseek(handle, 0, kSeekEnd); }
void BeepService(void* c, int kind) { Beep(S(c), kind); }

void* Allocate(size_t size) { return std::malloc(size); }
void Release(void* block) { std::free(block); }

// Half the baud rate, at least 1 so that the buffers are always allocated.
int ReportInterval(const Session& s) { return s.port.portBaudRate >= 4 ? static_cast<int>(s.port.portBaudRate / 2) : 1; }

}  // namespace

uint16_t RunBPlusSession(Session& s) {
  Adapter adapter{&s};
  BPlusServices* services = static_cast<BPlusServices*>(std::calloc(1, sizeof(BPlusServices)));
  BPlusLink* link = CreateLink(Allocate, Release);
  if (!services || !link) {
    std::free(services);
    DestroyLink(link);
    return 1;
  }
  link->context = &adapter;
  link->sentBytesHook = NoCount;
  link->receivedBytesHook = NoCount;
  link->enquiryHook = NoSignal;
  link->nakHook = NoSignal;
  link->readByte = ReadByte;
  link->writeByte = WriteByte;
  link->delaySeconds = DelaySeconds;
  link->writeCancelled = WriteCancelled;

  services->link = link;
  services->isCancelled = IsCancelled;
  services->uploadProgress = Progress;
  services->downloadProgress = Progress;
  services->showStatus = ShowStatus;
  services->announceFile = AnnounceFile;
  services->reportFileSize = ReportSize;
  services->setTransferMode = SetTransferMode;
  services->openForReceive = OpenReceive;
  services->openForSend = OpenSend;
  services->closeFile = CloseFile;
  services->readFile = ReadFile;
  services->writeFile = WriteFile;
  services->fileSize = FileSize;
  services->seekToEnd = SeekToEnd;
  services->beep = BeepService;
  services->context = &adapter;

  int transferred = 0;
  if (ResetLink(link, 1, ReportInterval(s))) {
    // The answer to the ENQ with which the host started: B Plus spoken here, and packet 0 accepted.
    CommPutByte(s, kDle);
    CommPutByte(s, kPlus);
    CommPutByte(s, kPlus);
    SendAck(link);
    for (int attempt = 0; attempt < kLeadInAttempts; ++attempt) {
      int b = link->readByte(link->context, 1);
      if (b == kEnq) {
        AnswerEnquiry(link);
        continue;
      }
      if (b != kDle) continue;
      if (link->readByte(link->context, 1) != kLetterB) continue;
      transferred = DispatchHostPacket(services);
      if (adapter.announced) {
        if (transferred) ReportFileDone(s);
        else ReportFileFailed(s);
      }
      ResetLink(link, 1, ReportInterval(s));
      break;
    }
  }
  // A process may run more than one session (tests do): give the records back.
  DestroyLink(link);
  std::free(services);
  return transferred && adapter.announced ? 0 : 1;
}

}  // namespace tarsel::bplus
