// The B+ file-transfer level: the host's packet dispatched, files received (with resumption) and
// sent, failures reported to the user and, where the protocol has one, to the host.
//
// Packets of this level (offset 0 is the type):
//   T D|U A|B name     transfer request (D: the host sends, we download; U: we upload)
//   N data...          data, at most bufferSize - 1 file bytes
//   T C                transfer complete
//   T I x text NUL n   file information, n = size in decimal
//   T r size SP crc    resume request (we send it), T f = resume refused
//   F letter text      failure
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bplus/bplus_callbacks.h"

namespace tarsel::bplus {
namespace {

// Texts shown to the user. The failure packets use the same wording where they exist.
constexpr const char* kNotResponding = "Remote is not responding";
constexpr const char* kUnexpectedType = "Unexpected packet type";
constexpr const char* kCannotCreate = "Cannot create file ";
constexpr const char* kCannotAccess = "Cannot access file ";
constexpr const char* kDiskWrite = "Disk write error";
constexpr const char* kDiskRead = "Disk read error";

// Status texts that carry outside text are built here, bounded.
constexpr size_t kStatusTextSize = 160;

void ShowJoined(BPlusServices* s, const char* prefix, const char* text, size_t textLength) {
  char buf[kStatusTextSize];
  size_t n = std::strlen(prefix);
  std::memcpy(buf, prefix, n);
  size_t room = sizeof buf - 1 - n;
  size_t take = std::min(room, textLength);
  // The text ends at a NUL it may carry.
  const void* nul = std::memchr(text, 0, take);
  if (nul) take = static_cast<size_t>(static_cast<const char*>(nul) - text);
  std::memcpy(buf + n, text, take);
  buf[n + take] = '\0';
  s->showStatus(s->context, buf);
}

int BinaryFlag(const BPlusLink* l) { return l->receivedLength > 2 && l->receiveBuffer[2] == 'A' ? 0 : 1; }

uint8_t ByteAt(const BPlusLink* l, int offset) { return offset < l->receivedLength ? l->receiveBuffer[offset] : 0; }

void SetMode(BPlusServices* s, int mode) {
  s->setTransferMode(s->context, BinaryFlag(s->link), mode, s->link->crcMode);
}

// The host's text of an F packet during a download: from offset 3 to the end.
void ShowHostFailure(BPlusServices* s, int resuming) {
  BPlusLink* l = s->link;
  const char* prefix = resuming ? "Can not resume transfer: " : "B protocol Failure: ";
  int from = std::min(3, l->receivedLength);
  ShowJoined(s, prefix, reinterpret_cast<const char*>(l->receiveBuffer + from),
             static_cast<size_t>(l->receivedLength - from));
}

// Scans the partial file and asks the host to resume after it. Returns 0 when the download ends
// here (cancelled or refused); the file is closed then.
int RequestResume(BPlusServices* s, int handle) {
  BPlusLink* l = s->link;
  SetMode(s, kModeResumeCheck);
  uint16_t crc = 0xFFFF;
  for (;;) {
    long n = s->readFile(s->context, handle, l->sendBuffer, l->bufferSize - 1);
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) crc = UpdateCrc(l->sendBuffer[i], crc);
    if (s->isCancelled(s->context)) {
      AbortTransfer(handle, s);
      return 0;
    }
    s->downloadProgress(s->context, static_cast<int>(n));
  }
  uint8_t* p = l->sendBuffer;
  *p++ = 'T';
  *p++ = 'r';
  p = FormatDecimal(p, static_cast<uint32_t>(s->fileSize(s->context, handle)));
  *p++ = ' ';
  p = FormatDecimal(p, crc);
  if (!SendDataPacket(l, static_cast<int>(p - l->sendBuffer)) || !WaitAllAcknowledged(l)) {
    s->closeFile(s->context, handle);
    s->showStatus(s->context, "Can not resume transfer");
    return 0;
  }
  s->seekToEnd(s->context, handle);
  SetMode(s, kModeResumed);
  return 1;
}

}  // namespace

int32_t ParseDecimal(const char* text) {
  bool negative = *text == '-';
  if (negative) ++text;
  uint32_t v = 0;  // unsigned, so that an overlong number wraps instead of overflowing
  for (; *text >= '0' && *text <= '9'; ++text) v = v * 10u + static_cast<uint32_t>(*text - '0');
  return static_cast<int32_t>(negative ? 0u - v : v);
}

uint8_t* FormatDecimal(uint8_t* destination, uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) *destination++ = static_cast<uint8_t>(digits[--n]);
  return destination;
}

void AbortTransfer(int handle, BPlusServices* s) {
  s->showStatus(s->context, "Transfer abort acknowledged");
  SendFailurePacket(s->link, 'A', "Transfer cancelled");
  s->closeFile(s->context, handle);
}

void RejectPacket(BPlusServices* s) {
  s->showStatus(s->context, kUnexpectedType);
  SendFailurePacket(s->link, 'N', kUnexpectedType);
}

const char* DescribeFailure(BPlusLink* l) {
  if (l->receivedLength == 0) return kNotResponding;
  if (l->receiveBuffer[0] != 'F') {
    SendFailurePacket(l, 'E', kUnexpectedType);
    return kUnexpectedType;
  }
  if (l->receivedLength == 1) return "Empty error packet from remote";
  size_t n = std::min<size_t>(static_cast<size_t>(l->receivedLength - 1), 78);
  std::memcpy(l->failureText, l->receiveBuffer + 1, n);
  l->failureText[n] = '\0';
  return l->failureText;
}

int DownloadFile(char* name, BPlusServices* s) {
  BPlusLink* l = s->link;
  int noResume = l->downloadRecovery == 2 ? 0 : 1;
  int resuming = 0;
  s->announceFile(s->context, name);
  s->beep(s->context, -1);
  int handle = s->openForReceive(s->context, name, 0, noResume, &resuming);
  if (handle < 0) {
    s->beep(s->context, 1);
    SendFailurePacket(l, 'C', kCannotCreate);
    ShowJoined(s, kCannotCreate, name, std::strlen(name));
    return 0;
  }
  if (resuming == 1) {
    if (!RequestResume(s, handle)) return 0;
  } else {
    SendAck(l);
    SetMode(s, kModeDownload);
  }
  for (;;) {
    if (s->isCancelled(s->context)) {
      AbortTransfer(handle, s);
      return 0;
    }
    if (!AwaitPacket(l, 0, 1)) {
      // A cancel during the wait ends the reads at once: still tell the host and the user.
      if (s->isCancelled(s->context)) {
        AbortTransfer(handle, s);
        return 0;
      }
      s->closeFile(s->context, handle);
      return 0;
    }
    uint8_t type = ByteAt(l, 0);
    if (type == 'F') {
      s->closeFile(s->context, handle);
      ShowHostFailure(s, resuming);
      return 0;
    }
    if (type == 'N') {
      int count = l->receivedLength - 1;
      long written = s->writeFile(s->context, handle, l->receiveBuffer + 1, count);
      if (written < count) {
        s->showStatus(s->context, kDiskWrite);
        SendFailurePacket(l, 'I', kDiskWrite);
        s->closeFile(s->context, handle);
        return 0;
      }
      s->downloadProgress(s->context, count);
      continue;
    }
    if (type == 'T' && ByteAt(l, 1) == 'C') {
      s->closeFile(s->context, handle);
      return 1;
    }
    if (type == 'T' && ByteAt(l, 1) == 'I') {
      // T I x text NUL size: the size follows the first zero byte at or after offset 3. Without
      // a zero byte inside the packet nothing is reported.
      for (int i = 3; i < l->receivedLength; ++i) {
        if (l->receiveBuffer[i] != 0) continue;
        char digits[16];
        int n = std::min<int>(l->receivedLength - i - 1, static_cast<int>(sizeof digits) - 1);
        std::memcpy(digits, l->receiveBuffer + i + 1, static_cast<size_t>(n));
        digits[n] = '\0';
        s->reportFileSize(s->context, ParseDecimal(digits));
        break;
      }
      continue;
    }
    if (type == 'T' && ByteAt(l, 1) == 'f') {
      // Resume refused: start over in an emptied file (noResume empties an existing file).
      s->closeFile(s->context, handle);
      handle = s->openForReceive(s->context, name, 0, 1, &resuming);
      if (handle < 0) {
        SendFailurePacket(l, 'C', "Cannot create file");
        s->showStatus(s->context, "Cannot create file");
        return 0;
      }
      SetMode(s, kModeDownload);
      continue;
    }
    RejectPacket(s);
    s->closeFile(s->context, handle);
    return 0;
  }
}

int UploadFile(char* name, BPlusServices* s) {
  BPlusLink* l = s->link;
  SetMode(s, kModeUpload);
  s->announceFile(s->context, name);
  int handle = s->openForSend(s->context, name, 1);  // read-only: a file we may only read can still be sent
  if (handle < 0) {
    SendFailurePacket(l, 'M', kCannotAccess);
    ShowJoined(s, kCannotAccess, name, std::strlen(name));
    return 0;
  }
  s->reportFileSize(s->context, s->fileSize(s->context, handle));
  long n;
  for (;;) {
    l->sendBuffer[0] = 'N';
    n = s->readFile(s->context, handle, l->sendBuffer + 1, l->bufferSize - 1);
    if (n <= 0) break;
    if (!SendDataPacket(l, static_cast<int>(n) + 1)) {
      if (s->isCancelled(s->context)) {
        AbortTransfer(handle, s);
        return 0;
      }
      s->closeFile(s->context, handle);
      s->showStatus(s->context, DescribeFailure(l));
      return 0;
    }
    if (s->isCancelled(s->context)) {
      AbortTransfer(handle, s);
      return 0;
    }
    s->uploadProgress(s->context, static_cast<int>(n));
  }
  if (n < 0) {
    s->showStatus(s->context, kDiskRead);
    SendFailurePacket(l, 'I', kDiskRead);
    s->closeFile(s->context, handle);
    return 0;
  }
  s->closeFile(s->context, handle);
  l->sendBuffer[0] = 'T';
  l->sendBuffer[1] = 'C';
  if (!SendDataPacket(l, 2)) {
    s->showStatus(s->context, DescribeFailure(l));
    return 0;
  }
  return WaitAllAcknowledged(l);
}

int DispatchHostPacket(BPlusServices* s) {
  BPlusLink* l = s->link;
  // The first packet's DLE B was read by the caller. After a successful parameter exchange the
  // host's next packet (its transfer request) is served in the same call.
  for (int leadIn = 1;; leadIn = 0) {
    if (!AwaitPacket(l, leadIn, 0)) {
      s->showStatus(s->context, kNotResponding);
      return 0;
    }
    uint8_t type = ByteAt(l, 0);
    if (type == kPlus) {
      if (!ExchangeTransportParameters(l)) return 0;
      continue;
    }
    if (type != 'T') {
      RejectPacket(s);
      return 0;
    }
    uint8_t direction = ByteAt(l, 1), kind = ByteAt(l, 2);
    if (direction != 'D' && direction != 'U') {
      SendFailurePacket(l, 'N', "Not implemented");
      s->showStatus(s->context, "Invalid transfer direction");
      return 0;
    }
    if (kind != 'A' && kind != 'B') {
      SendFailurePacket(l, 'N', "Not implemented");
      s->showStatus(s->context, "Invalid transfer type");
      return 0;
    }
    char name[kNameBufferSize];
    int length = std::clamp(l->receivedLength - 3, 0, kNameBufferSize - 1);
    std::memcpy(name, l->receiveBuffer + 3, static_cast<size_t>(length));
    name[length] = '\0';
    int result;
    if (direction == 'U') {
      SendAck(l);
      result = UploadFile(name, s);
    } else {
      result = DownloadFile(name, s);
    }
    ResetLink(l, 1, 0);
    return result;
  }
}

}  // namespace tarsel::bplus
