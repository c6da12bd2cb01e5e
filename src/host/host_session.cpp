#include "host/host_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/protocol_names.h"

namespace tarsel::host {

namespace {

constexpr const char* kFileTimePrefix = "filetime: ";  // the receivers' status text for a file's time

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A status text travels with its NUL; take the bytes up to the first NUL.
std::string TextOf(const std::vector<uint8_t>& payload) {
  const char* p = reinterpret_cast<const char*>(payload.data());
  return std::string(p, strnlen(p, payload.size()));
}

}  // namespace

HostSession::HostSession(int linkFd, HostSessionConfig config)
    : fd_(linkFd), config_(std::move(config)), transferMessage_(RegisteredMessageNumber(kTransferMessageName)) {
  if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

HostSession::~HostSession() {
  if (fd_ >= 0) close(fd_);
}

void HostSession::Emit(HostEvent e) {
  if (sink_) sink_(e);
}

void HostSession::Close(const std::string& why) {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  out_.clear();
  HostEvent e;
  e.kind = HostEventKind::kLinkClosed;
  e.text = why;
  Emit(std::move(e));
}

void HostSession::Queue(const HostFrame& f) {
  if (fd_ < 0) return;
  EncodeFrame(f, out_);
  OnWritable();
}

void HostSession::OnWritable() {
  size_t done = 0;
  while (fd_ >= 0 && done < out_.size()) {
    ssize_t w = send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      Close("the link broke while writing");
      return;
    }
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<long>(done));
}

void HostSession::PostQuit() {
  HostFrame f;
  f.kind = kFramePost;
  f.window = 0;
  f.message = kWmQuit;
  Queue(f);
}

void HostSession::OnReadable() {
  while (fd_ >= 0) {
    HostFrame f;
    FrameDecoder::Result r = decoder_.Next(f);
    if (r == FrameDecoder::kFrame) {
      Handle(f);
      continue;
    }
    if (r == FrameDecoder::kMalformed) {
      Close("a malformed frame broke the link");
      return;
    }
    uint8_t buf[4096];
    ssize_t n = recv(fd_, buf, std::min(sizeof buf, decoder_.Room()), MSG_DONTWAIT);
    if (n > 0) {
      decoder_.Feed(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      Close(completion_ ? "the server ended" : "the server closed the link without a completion code");
      return;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      Close(std::string("the link broke: ") + std::strerror(errno));
      return;
    }
  }
}

void HostSession::Handle(const HostFrame& f) {
  if (f.kind == kFrameReply) {  // the host never sends, so a reply is a breach
    Close("the server sent an unexpected reply");
    return;
  }
  if (f.kind == kFramePost) {
    if (f.message == kWmEnable) {
      HostEvent e;
      e.kind = HostEventKind::kEnable;
      e.value = f.window;
      e.code = f.wParam;
      Emit(std::move(e));
    } else if (f.message == transferMessage_ && (f.wParam == kHcSessionOk || f.wParam == kHcSessionFailed)) {
      completion_ = f.wParam;
      // A file without an outcome of its own is settled by the session's.
      if (fileOpen_) SettleOpenFile(f.wParam == kHcSessionOk);
      HostEvent e;
      e.kind = HostEventKind::kCompletion;
      e.code = f.wParam;
      Emit(std::move(e));
    }
    return;  // other posts are not for this host
  }
  HostFrame reply;
  reply.kind = kFrameReply;
  reply.window = f.window;
  reply.message = f.message;
  reply.wParam = f.wParam;
  reply.lParam = f.message == transferMessage_ ? Answer(f, reply.payload) : 0;
  Queue(reply);
}

uint32_t HostSession::Answer(const HostFrame& f, std::vector<uint8_t>& replyPayload) {
  auto query = [&](uint32_t v) {
    queries_.push_back(f.wParam);
    HostEvent e;
    e.kind = HostEventKind::kQuery;
    e.code = f.wParam;
    e.value = v;
    Emit(std::move(e));
    return v;
  };
  HostEvent e;
  e.code = f.wParam;
  e.value = f.lParam;
  switch (f.wParam) {
    case kHcProtocol: return query(config_.protocol);
    case kHcPort: return query(config_.portId);
    case kHcWindowMode: return query(config_.windowMode);
    case kHcOwnerWindow: return query(config_.ownerWindow);
    case kHcDirection: return query(config_.direction);
    case kHcFileInfo: FileInfo(f, replyPayload); return 0;
    case kHcTotalSize:
      totals_.currentTotal = f.lParam;
      e.kind = HostEventKind::kTotalSize;
      break;
    case kHcBytesDone:
      totals_.currentDone = f.lParam;
      e.kind = HostEventKind::kBytesDone;
      break;
    case kHcStatus:
      e.text = TextOf(f.payload);  // the text is only valid now: copy it
      if (e.text == "cpsStart") {
        e.kind = HostEventKind::kClockStart;
      } else if (e.text.rfind(kFileTimePrefix, 0) == 0) {
        // The incoming file's time: applied when the file is done.
        char* end = nullptr;
        long long t = std::strtoll(e.text.c_str() + std::strlen(kFileTimePrefix), &end, 10);
        haveFileTime_ = end && *end == '\0' && end != e.text.c_str() + std::strlen(kFileTimePrefix);
        fileTime_ = t;
        e.kind = HostEventKind::kStatus;
      } else if (e.text == "errorCount++") {
        ++totals_.errors;
        e.kind = HostEventKind::kErrorCount;
      } else {
        totals_.lastStatus = e.text;
        e.kind = HostEventKind::kStatus;
      }
      break;
    case kHcFileDone:
      // An XModem sender reports a file it cannot open as failed and then done: count it once.
      if (!currentFileFailed_) {
        ++totals_.filesOk;
        totals_.bytes += totals_.currentDone;
        ApplyFileTime();
      }
      currentFileFailed_ = false;
      fileOpen_ = false;
      totals_.currentDone = 0;
      e.kind = HostEventKind::kFileDone;
      break;
    case kHcFileFailed:
      if (!currentFileFailed_) ++totals_.filesFailed;
      currentFileFailed_ = true;
      fileOpen_ = false;
      e.kind = HostEventKind::kFileFailed;
      break;
    default: e.kind = HostEventKind::kUnknown; break;
  }
  Emit(std::move(e));
  return 0;
}

void HostSession::FileInfo(const HostFrame& f, std::vector<uint8_t>& replyPayload) {
  FileInfoImage info;
  HostEvent e;
  e.kind = HostEventKind::kFileInfo;
  e.code = kHcFileInfo;
  if (!DecodeFileInfoImage(f.payload, info)) {
    e.text = "a malformed file-information image (left as it was)";
    Emit(std::move(e));
    return;  // no payload: the server keeps its buffers
  }
  replyPayload = f.payload;
  // Some engines (Kermit) report no outcome per file: one that is followed by the next has made it.
  if (fileOpen_) SettleOpenFile(true);
  currentFileFailed_ = false;
  totals_.currentDone = 0;
  totals_.currentTotal = 0;
  bool oneBuffer = info.pathCapacity == 0;
  size_t pathRoom = (oneBuffer ? info.nameCapacity : info.pathCapacity);
  pathRoom = pathRoom ? pathRoom - 1 : 0;

  // B+ passes one buffer holding the name the remote side asked for: a listed file of that name is
  // an upload. In a send session any other name is refused (the buffer is left empty, so the
  // request fails): the user offered only the listed files, and nothing is received uninvited.
  // In a receive session every name is an incoming file.
  bool sending = config_.direction == kDirectionSend;
  if (config_.protocol == kProtocolBPlus && oneBuffer) {
    for (const std::string& p : config_.sendFiles)
      if (!info.name.empty() && BaseName(p) == SanitiseName(info.name)) {
        std::string name = BaseName(p);
        RewriteFileInfoImage(replyPayload, nullptr, &p);
        e.name = info.name;
        e.path = p;
        totals_.currentName = name;
        fileOpen_ = true;
        Emit(std::move(e));
        return;
      }
    if (sending) {
      const std::string none;
      RewriteFileInfoImage(replyPayload, nullptr, &none);
      e.name = info.name;
      e.text = "not among the files to send: refused";
      totals_.currentName = SanitiseName(info.name);
      Emit(std::move(e));
      return;
    }
  }

  if (sending) {
    // Files whose path does not fit the server's buffer are skipped (the server would cut it).
    while (nextFile_ < config_.sendFiles.size() && config_.sendFiles[nextFile_].size() > pathRoom) {
      HostEvent skip;
      skip.kind = HostEventKind::kFileFailed;
      skip.text = "path longer than " + std::to_string(pathRoom) + " bytes: skipped";
      skip.path = config_.sendFiles[nextFile_++];
      ++totals_.filesFailed;
      Emit(std::move(skip));
    }
    std::string name, path;
    if (nextFile_ < config_.sendFiles.size()) {
      path = config_.sendFiles[nextFile_++];
      name = BaseName(path);
    }
    RewriteFileInfoImage(replyPayload, &name, &path);  // both empty: the batch is over
    e.name = name;
    e.path = path;
    totals_.currentName = name;
    fileOpen_ = !path.empty();
  } else {
    PolicyDecision d = DecideReceivePath(config_.destDir, info.name, config_.existing, pathRoom,
                                         config_.protocol == kProtocolZModem || config_.protocol == kProtocolBPlus);
    RewriteFileInfoImage(replyPayload, nullptr, &d.path);
    e.name = info.name;
    e.path = d.path;
    e.text = d.note;
    receivePath_ = d.path;
    haveFileTime_ = false;
    totals_.currentName = d.path.empty() ? SanitiseName(info.name) : d.path;
    fileOpen_ = !d.path.empty();
  }
  Emit(std::move(e));
}

void HostSession::ApplyFileTime() {
  if (config_.applyFileTimes && haveFileTime_ && config_.direction == kDirectionReceive && !receivePath_.empty()) {
    std::string path = receivePath_[0] == '/' ? receivePath_ : config_.destDir + "/" + receivePath_;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // the access time stays
    times[1].tv_sec = static_cast<time_t>(fileTime_);
    times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  haveFileTime_ = false;
}

void HostSession::SettleOpenFile(bool ok) {
  fileOpen_ = false;
  if (ok) {
    ++totals_.filesOk;
    totals_.bytes += totals_.currentDone;
    ApplyFileTime();
  } else {
    ++totals_.filesFailed;
  }
}

}  // namespace tarsel::host
