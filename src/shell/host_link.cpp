#include "shell/host_link.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/file_calls.h"
#include "platform/file_names.h"
#include "platform/host_wire.h"
#include "shell/progress_window.h"
#include "shell/serial_port.h"
#include "shell/received_file.h"
#include "platform/protocols.h"

namespace tarsel {

namespace {

HostFrame TransferFrame(Session& s, uint16_t code, uint32_t value) {
  HostFrame f;
  f.window = s.hostWindow;
  f.message = s.transferMessage;
  f.wParam = code;
  f.lParam = value;
  return f;
}

const char* ProtocolName(Session& s) {
  return TraitsOf(s.sessionProtocol).displayName;
}

// Copies text into a buffer of `capacity` bytes, cut and always terminated.
void CopyText(char* dst, size_t capacity, const char* src) {
  if (capacity == 0) return;
  size_t n = strnlen(src, capacity - 1);
  std::memmove(dst, src, n);
  dst[n] = '\0';
}

enum class ImageReply { kTaken, kNone, kRejected };

// kTaken: the buffers hold what the host wrote. kNone: the host answered without an image (a
// handle that names no window, a host that is gone): the buffers are as they were. kRejected: an
// image the buffers cannot take back (other capacities or layout, cut short): the buffers are
// emptied, since such an answer names no file. `answer` is the reply's 32-bit result.
ImageReply ExchangeFileInfo(Session& s, char* name, uint16_t nameCapacity, char* path, uint16_t pathCapacity,
                            uint32_t& answer) {
  ReleaseHeldProgress(s);
  s.reports.sentThisFile = false;  // a new file: its first report goes at once
  bool one = path == name;
  HostFrame f = TransferFrame(s, HC_FILE_INFO, 0);
  f.payload = EncodeFileInfoImage(name, nameCapacity, path, pathCapacity, one);
  std::vector<uint8_t> reply;
  answer = s.host->Send(f, &reply);
  if (reply.empty()) return ImageReply::kNone;
  if (CopyBackFileInfoImage(reply, name, nameCapacity, path, pathCapacity, one)) return ImageReply::kTaken;
  if (nameCapacity) name[0] = '\0';
  if (pathCapacity) path[0] = '\0';
  return ImageReply::kRejected;
}

}  // namespace

void ReleaseHeldProgress(Session& s) {
  ReportCoalescing& r = s.reports;
  if (!r.held) return;
  r.held = false;
  r.lastSentTick = s.clock->TickCount();
  s.host->Notify(TransferFrame(s, HC_BYTES_DONE, r.heldValue));
}

uint32_t MsUntilHeldProgress(Session& s) {
  const ReportCoalescing& r = s.reports;
  if (!r.held) return UINT32_MAX;
  uint32_t since = s.clock->TickCount() - r.lastSentTick;
  return since >= r.intervalMs ? 0 : r.intervalMs - since;
}

void ReleaseDueProgress(Session& s) {
  if (s.reports.held && MsUntilHeldProgress(s) == 0) ReleaseHeldProgress(s);
}

uint16_t QueryHost(Session& s, uint16_t code) {
  ReleaseHeldProgress(s);
  return static_cast<uint16_t>(s.host->Send(TransferFrame(s, code, 0), nullptr) & 0xFFFF);
}

void NotifyHost(Session& s, uint16_t code, uint32_t value) {
  ReportCoalescing& r = s.reports;
  if (code == HC_BYTES_DONE && r.intervalMs > 0) {
    uint32_t now = s.clock->TickCount();
    if (r.sentThisFile && now - r.lastSentTick < r.intervalMs) {
      r.held = true;  // replaces the one already waiting
      r.heldValue = value;
      return;
    }
    r.held = false;
    r.sentThisFile = true;
    r.lastSentTick = now;
  } else {
    ReleaseHeldProgress(s);
    if (code == HC_FILE_DONE || code == HC_FILE_FAILED) r.sentThisFile = false;
  }
  s.host->Notify(TransferFrame(s, code, value));
}

void SendStatusText(Session& s, const char* text) {
  ReportCoalescing& r = s.reports;
  if (r.intervalMs > 0 && text[0] == '\0' && r.statusEmpty) return;
  ReleaseHeldProgress(s);
  r.statusEmpty = text[0] == '\0';
  HostFrame f = TransferFrame(s, HC_STATUS, 0);
  size_t n = std::strlen(text);
  f.payload.assign(text, text + n + 1);
  s.host->Notify(f);
}

void PostCompletion(Session& s, uint16_t code) {
  ReleaseHeldProgress(s);
  s.host->Post(TransferFrame(s, code, 0));
}

void EnableHostWindow(Session& s, uint16_t window, bool enable) {
  ReleaseHeldProgress(s);
  HostFrame f;
  f.window = window;
  f.message = kWmEnable;
  f.wParam = enable ? 1 : 0;
  s.host->Post(f);
}

void FitNameInPlace(char* name, size_t max) { FitFileNameInPlace(name, max); }

const char* LastPathComponent(const char* name) {
  const char* last = name;
  for (const char* p = name; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') last = p + 1;
  return last;
}

void MakeUntitledName(char* buffer, size_t capacity) {
  for (int n = 0; n <= 999; ++n) {
    std::snprintf(buffer, capacity, "UNTITLED.%03d", n);
    if (!FileExists(buffer)) return;
  }
  if (capacity) buffer[0] = '\0';
}

ReceiveCreate AnnounceIncomingFile(Session& s, char* name, uint16_t nameCapacity, char* path, uint16_t pathCapacity) {
  bool one = path == name;
  if (nameCapacity == 0) return ReceiveCreate::kAsEngineOpens;
  name[nameCapacity - 1] = '\0';
  CopyText(name, nameCapacity, LastPathComponent(name));
  // "." and ".." name directories, never a file to create: treat them as no name at all.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) name[0] = '\0';
  if (name[0] == '\0') MakeUntitledName(name, nameCapacity);
  // A name longer than the path buffer loses the middle of its stem, not its extension.
  if (!one && pathCapacity) CopyText(path, pathCapacity, FitFileName(name, pathCapacity - 1u).c_str());
  uint32_t answer = 0;
  ImageReply r = ExchangeFileInfo(s, name, nameCapacity, path, pathCapacity, answer);
  SetWindowTitle(s, FormatTitle("Receiving", one ? name : path, ProtocolName(s)));
  const bool mustBeNew = r == ImageReply::kTaken && (answer & kFileInfoMustBeNew) != 0;
  return mustBeNew ? ReceiveCreate::kMustBeNew : ReceiveCreate::kAsEngineOpens;
}

void GetNextOutgoingFile(Session& s, char* name, uint16_t nameCapacity, char* path, uint16_t pathCapacity) {
  // No answer names no file. The B+ engine passes the remote's name in the buffer: left standing,
  // a host that is gone would let the remote read any file it names.
  uint32_t answer = 0;
  if (ExchangeFileInfo(s, name, nameCapacity, path, pathCapacity, answer) != ImageReply::kTaken) {
    if (nameCapacity) name[0] = '\0';
    if (pathCapacity) path[0] = '\0';
  }
  SetWindowTitle(s, FormatTitle("Sending", name, ProtocolName(s)));
}

// A received file's outcome settles its record first: a complete one takes its announced mode
// before the host sees it done (and may rename it into place).
void ReportFileDone(Session& s) {
  SettleReceivedFile(s, true);
  NotifyHost(s, HC_FILE_DONE, 0);
}
void ReportFileFailed(Session& s) {
  // A file that fails on a line that is gone fails for that reason, and so does the session.
  RepeatLineGoneStatus(s);
  if (s.port.lineGone) s.port.fileLostWithLine = true;
  SettleReceivedFile(s, false);
  NotifyHost(s, HC_FILE_FAILED, 0);
}

std::string FormatTitle(const char* verb, const char* file, const char* protocol) {
  std::string head = std::string(verb) + " ";
  std::string tail = std::string(" (") + protocol + ")";
  std::string f = file;
  const size_t room = kTitleBufferSize - 1;
  if (head.size() + f.size() + tail.size() > room) {
    size_t keep = room > head.size() + tail.size() + 3 ? room - head.size() - tail.size() - 3 : 0;
    size_t from = f.size() - std::min(keep, f.size());
    while (from < f.size() && (static_cast<unsigned char>(f[from]) & 0xC0) == 0x80) ++from;  // no split UTF-8
    f = "..." + f.substr(from);
  }
  std::string t = head + f + tail;
  if (t.size() > room) t.resize(room);
  return t;
}

}  // namespace tarsel
