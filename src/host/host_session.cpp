#include "host/host_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/file_times.h"
#include "host/protocol_names.h"
#include "host/session_report.h"
#include "platform/frame_socket.h"

namespace tarsel::host {
namespace {

// The reply's image with the host's texts. An image that cannot be rewritten is answered with one
// byte, a malformed image the server takes back as naming no file, never with the image as it came:
// for B+ that holds the remote's request, which would then be served.
void WriteReplyImage(std::vector<uint8_t>& reply, const std::string* name, const std::string* path) {
  if (!RewriteFileInfoImage(reply, name, path)) reply.assign(1, 0);
}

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
    : fd_(linkFd), config_(std::move(config)), traits_(TraitsOf(config_.protocol)), transferMessage_(RegisteredMessageNumber(kTransferMessageName)) {
  if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

HostSession::~HostSession() {
  if (fd_ >= 0) close(fd_);
}

void HostSession::Emit(HostEvent e) {
  if (MarksRemoteStart(e.kind, config_.protocol, config_.direction)) totals_.remoteStarted = true;
  if (sink_) sink_(e);
}

void HostSession::Close(const std::string& why) {
  if (fd_ < 0) return;
  // A server that ended without its completion code (killed, crashed) left its file in flight
  // without an outcome: it failed, and what it wrote stays.
  if (!completion_ && fileOpen_) SettleOpenFile(false);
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
  if (!EncodeFrame(f, out_)) {  // over the link's frame limit: the server would wait for it in vain
    Close("a reply too large for the link");
    return;
  }
  // The answers to what one read brought go out together when it has been handled: a server
  // reporting progress per block sends them by the dozen, and one write each was most of the
  // host's system calls.
  if (!reading_) OnWritable();
}

void HostSession::OnWritable() {
  if (fd_ < 0 || out_.empty()) return;
  if (SendQueued(fd_, out_) == SocketStep::kFailed) Close("the link broke while writing");
}

void HostSession::PostQuit() {
  HostFrame f;
  f.kind = kFramePost;
  f.window = 0;
  f.message = kWmQuit;
  Queue(f);
}

void HostSession::OnReadable() {
  reading_ = true;
  ReadFrames();
  reading_ = false;
  if (!out_.empty()) OnWritable();
}

void HostSession::ReadFrames() {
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
    switch (ReceiveInto(fd_, decoder_)) {
      case SocketStep::kProgress: break;
      case SocketStep::kWouldBlock: return;
      case SocketStep::kClosed:
        Close(completion_ ? "the server ended" : "the server closed the link without a completion code");
        return;
      case SocketStep::kFailed:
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
    } else if (f.message == transferMessage_ && (f.wParam == HC_SESSION_OK || f.wParam == HC_SESSION_FAILED)) {
      completion_ = f.wParam;
      // A file without an outcome of its own is settled by the session's.
      if (fileOpen_) SettleOpenFile(f.wParam == HC_SESSION_OK);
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
    case HC_PROTOCOL: return query(config_.protocol);
    case HC_PORT: return query(config_.portId);
    case HC_WINDOW_MODE: return query(config_.windowMode);
    case HC_OWNER_WINDOW: return query(config_.ownerWindow);
    case HC_DIRECTION: return query(config_.direction);
    case HC_FILE_INFO: return FileInfo(f, replyPayload);
    case HC_TOTAL_SIZE:
      totals_.currentTotal = f.lParam;
      if (!fileOpen_) pendingSize_ = f.lParam;  // the announced length, before the announcement
      e.kind = HostEventKind::kTotalSize;
      break;
    case HC_BYTES_DONE:
      // The ZModem sender's first report of a file is where it starts: past 0 when the receiver
      // resumes, and those bytes did not move in this session.
      if (!progressSinceFileInfo_ && traits_.receiverPicksStart && config_.direction == kDirectionSend)
        totals_.currentBase = f.lParam;
      totals_.currentDone = f.lParam;
      progressSinceFileInfo_ = true;
      e.kind = HostEventKind::kBytesDone;
      break;
    case HC_STATUS:
      e.text = TextOf(f.payload);  // the text is only valid now: copy it
      if (traits_.remoteChoosesDirection && (e.text == kBPlusMarkUpload || e.text == kBPlusMarkDownload)) {
        bplusRequest_ = e.text == kBPlusMarkUpload ? 'U' : 'D';  // says what the next exchange is
        return 0;
      }
      if (e.text == kMarkCancelled) {
        totals_.serverCancelled = true;  // what the completion code that follows means
        return 0;
      }
      if (e.text == kMarkClockStart) {
        e.kind = HostEventKind::kClockStart;
      } else if (e.text == kMarkErrorCount) {
        ++totals_.errors;
        e.kind = HostEventKind::kErrorCount;
      } else if (std::optional<int64_t> t = ParseFileTimeStatus(e.text)) {
        // YModem and ZModem report it before the file is announced, Kermit's attributes after.
        e.kind = HostEventKind::kFileTime;
        e.fileTime = *t;
        if (fileOpen_ && config_.direction == kDirectionReceive) currentTime_ = t;
        else pendingTime_ = t;
      } else {
        totals_.lastStatus = e.text;
        if (!e.text.empty()) statusSinceFileInfo_ = true;
        e.kind = HostEventKind::kStatus;
      }
      break;
    case HC_FILE_DONE:
      // An XModem sender reports a file it cannot open as failed and then done: count it once.
      if (!currentFileFailed_) {
        ++totals_.filesOk;
        totals_.bytes += Moved();
        e.text = FinishReceivedFile();
      }
      currentFileFailed_ = false;
      fileOpen_ = false;
      totals_.currentDone = 0;
      totals_.currentBase = 0;
      e.kind = HostEventKind::kFileDone;
      break;
    case HC_FILE_FAILED:
      currentTime_.reset();  // a failed file keeps the time it was written
      // The reason: the server's status text for this file, if any, and (receive side) what the
      // file system says, which the receivers do not report ("Permission denied", "File too large").
      if (fileOpen_) {
        std::string status = statusSinceFileInfo_ ? totals_.lastStatus : "";
        std::string probe = config_.direction == kDirectionReceive ? WhyReceiveFailed(config_.destDir, currentPath_) : "";
        e.text = status.empty() ? probe : probe.empty() ? status : status + " (" + probe + ")";
      }
      if (currentSkipped_) {
        e.skipped = true;  // refused by our own policy: counted when it was refused
        e.text = "as it exists (--existing refuse)";
      } else if (!currentFileFailed_) {
        ++totals_.filesFailed;
        totals_.partialBytes += Moved();
        if (config_.direction == kDirectionReceive) totals_.lastFailedPath = currentPath_;
      }
      AbandonReceivedFile();
      currentFileFailed_ = true;
      fileOpen_ = false;
      e.kind = HostEventKind::kFileFailed;
      break;
    default: e.kind = HostEventKind::kUnknown; break;
  }
  Emit(std::move(e));
  return 0;
}

uint32_t HostSession::FileInfo(const HostFrame& f, std::vector<uint8_t>& replyPayload) {
  uint32_t answer = 0;
  FileInfoImage info;
  HostEvent e;
  e.kind = HostEventKind::kFileInfo;
  e.code = HC_FILE_INFO;
  if (!DecodeFileInfoImage(f.payload, info)) {
    e.text = "a malformed file-information image (left as it was)";
    Emit(std::move(e));
    return 0;  // no payload: the server keeps its buffers
  }
  replyPayload = f.payload;
  // Some engines (Kermit) report no outcome per file: one that is followed by the next has made it.
  if (fileOpen_) SettleOpenFile(true);
  currentFileFailed_ = false;
  currentSkipped_ = false;
  statusSinceFileInfo_ = false;
  progressSinceFileInfo_ = false;
  totals_.currentDone = 0;
  totals_.currentBase = 0;
  totals_.currentTotal = 0;
  bool oneBuffer = info.pathCapacity == 0;
  size_t pathRoom = (oneBuffer ? info.nameCapacity : info.pathCapacity);
  pathRoom = pathRoom ? pathRoom - 1 : 0;

  bool sending = config_.direction == kDirectionSend;
  if (traits_.remoteChoosesDirection && oneBuffer) {
    if (BPlusFileInfo(info, pathRoom, replyPayload, e)) return 0;
    sending = false;  // a download this session serves
  }
  if (sending) {
    // Only the base name goes on the wire: a path that does not fit the server's buffer is
    // handed over as a short stand-in (SendLinks). A file that cannot have one fails here.
    std::string name, path, shown;
    while (path.empty() && nextFile_ < config_.sendFiles.size()) {
      shown = config_.sendFiles[nextFile_++];
      std::string error;
      path = shown.size() <= pathRoom ? shown : links_.ShortPath(shown, pathRoom, error);
      if (path.empty()) {
        HostEvent fail;
        fail.kind = HostEventKind::kFileFailed;
        fail.text = error;
        fail.path = shown;
        ++totals_.filesFailed;
        Emit(std::move(fail));
      }
    }
    if (!path.empty()) name = BaseName(shown);
    WriteReplyImage(replyPayload, &name, &path);  // both empty: the batch is over
    e.name = name;
    e.path = path.empty() ? path : shown;
    totals_.currentName = name;
    fileOpen_ = !path.empty();
    sentPath_ = path.empty() ? path : shown;
  } else {
    // XModem announces no name: the server's generated one gives way to the user's, if any.
    bool named = !traits_.announcesNames && !config_.receiveName.empty();
    PolicyDecision d = DecideReceivePath(config_.destDir, named ? config_.receiveName : info.name, config_.existing, pathRoom,
                                         traits_.canResume, traits_.lengthBeforeFileInfo ? pendingSize_ : std::nullopt);
    pendingSize_.reset();
    WriteReplyImage(replyPayload, nullptr, &d.path);
    // Only a file to resume is opened as it is; every other path names a file to create new, so
    // nothing that appeared there since the decision is emptied or appended to.
    if (!d.resume) answer = kFileInfoMustBeNew;
    if (d.resume) {
      // It resumes from the existing length: only what comes after that moves in this session.
      struct stat st{};
      std::string local = d.path.front() == '/' || config_.destDir.empty() ? d.path : config_.destDir + "/" + d.path;
      if (stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < UINT32_MAX)
        totals_.currentBase = static_cast<uint32_t>(st.st_size);
    }
    // Our own policy refused it (it exists): a skip the user asked for, not a failure. The
    // rename policy running out of names is a failure all the same.
    if (d.path.empty() && d.existed && config_.existing == ExistingPolicy::kRefuse) {
      currentSkipped_ = true;
      ++totals_.filesSkipped;
    }
    e.name = info.name;
    // Where the file ends up: an overwrite's temporary name is in the note (and in a failure's).
    e.path = d.replaces.empty() ? d.path : d.replaces;
    e.text = d.note;
    totals_.currentName = d.path.empty() ? SanitiseName(info.name) : e.path;
    currentPath_ = d.path;
    replacesPath_ = d.replaces;
    currentTime_ = pendingTime_;
    pendingTime_.reset();
    fileOpen_ = !d.path.empty();
  }
  Emit(std::move(e));
  return answer;
}

std::string HostSession::LocalPath(const std::string& path) const {
  return config_.destDir.empty() || path.empty() || path.front() == '/' ? path : config_.destDir + "/" + path;
}

// A received file that is complete replaces the file it was received for (--existing overwrite)
// and gets the sender's time, if one came. Returns a note for the user.
std::string HostSession::FinishReceivedFile() {
  std::optional<int64_t> t = currentTime_;
  currentTime_.reset();
  if (config_.direction != kDirectionReceive || currentPath_.empty()) return "";
  std::string note;
  if (!replacesPath_.empty()) {
    if (rename(LocalPath(currentPath_).c_str(), LocalPath(replacesPath_).c_str()) == 0) {
      currentPath_ = replacesPath_;
      note = "replaced the old file";
    } else {
      note = "kept as " + currentPath_ + ": cannot replace " + replacesPath_ + ": " + std::strerror(errno);
    }
    replacesPath_.clear();
  }
  if (!t || !config_.applyFileTimes) return note;
  std::string date = FormatFileDate(*t);
  std::string dated;
  if (int err = ApplyFileTime(LocalPath(currentPath_), *t); err != 0) dated = "cannot set its time: " + std::string(std::strerror(err));
  else if (!date.empty()) dated = "dated " + date;
  return note.empty() ? dated : dated.empty() ? note : note + ", " + dated;
}

// A received file that failed stays as it is, under the name it was received as: an overwrite's
// temporary name holds what arrived, the old file is whole. One that holds nothing is removed.
void HostSession::AbandonReceivedFile() {
  if (config_.direction != kDirectionReceive || replacesPath_.empty()) return;
  replacesPath_.clear();
  struct stat st;
  std::string p = LocalPath(currentPath_);
  if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(p.c_str());
}

// B+ passes one buffer holding the name the remote side asked for, in either direction; the
// server's marker says which. An upload gets a listed file of that name and nothing else; a
// download goes through the receive policy (returns false: the caller's receive branch). A request
// this session does not serve, or one without a marker, is refused with an empty buffer, so the
// engine reads and writes nothing and sends its failure packet.
bool HostSession::BPlusFileInfo(const FileInfoImage& info, size_t pathRoom, std::vector<uint8_t>& replyPayload,
                                HostEvent& e) {
  const char request = bplusRequest_;
  bplusRequest_ = 0;
  const bool servesUpload = config_.bplusBoth || config_.direction == kDirectionSend;
  const bool servesDownload = config_.bplusBoth || config_.direction == kDirectionReceive;
  const std::string name = SanitiseName(info.name);
  std::string refused;
  if (request == 'D' && servesDownload) return false;
  if (request == 'U' && servesUpload) {
    for (const std::string& p : config_.sendFiles)
      if (!info.name.empty() && BaseName(p) == name) {
        if (p.size() > pathRoom) {  // cut to the buffer it would name another file
          refused = "the path of " + name + " is longer than " + std::to_string(pathRoom) + " bytes: refused";
          break;
        }
        WriteReplyImage(replyPayload, nullptr, &p);
        e.name = info.name;
        e.path = p;
        totals_.currentName = BaseName(p);
        fileOpen_ = true;
        Emit(std::move(e));
        return true;
      }
    if (refused.empty()) refused = "the remote asked for " + name + ", which is not among the files to send: refused";
  } else if (request == 'U') {
    refused = "the remote asked for " + name + " (an upload), the other direction: a receive session sends nothing";
  } else if (request == 'D') {
    refused = "the remote asked to send " + name + " (a download), the other direction: a send session takes nothing in";
  } else {
    refused = "the server did not say which way the remote asked to move " + name + ": refused";
  }
  const std::string none;
  WriteReplyImage(replyPayload, nullptr, &none);
  e.name = info.name;
  e.text = refused;
  totals_.currentName = name;
  totals_.refusal = refused;
  Emit(std::move(e));
  return true;
}

uint64_t HostSession::Moved() const {
  return totals_.currentDone > totals_.currentBase ? totals_.currentDone - totals_.currentBase : 0;
}

std::vector<std::string> HostSession::NotSent() const {
  if (config_.direction != kDirectionSend || traits_.remoteChoosesDirection || nextFile_ >= config_.sendFiles.size()) return {};
  return {config_.sendFiles.begin() + static_cast<long>(nextFile_), config_.sendFiles.end()};
}

void HostSession::SettleOpenFile(bool ok) {
  fileOpen_ = false;
  // The ZModem sender reports nothing for a file the receiver skipped at its file header (it
  // reports the start position of every file it sends, even an empty one): that file did not go.
  // That is the receiver's choice (as rz -p skips an existing file): a skip, as sz counts it.
  if (ok && traits_.receiverPicksStart && config_.direction == kDirectionSend && !progressSinceFileInfo_) {
    ++totals_.filesSkipped;
    HostEvent e;
    e.kind = HostEventKind::kFileFailed;
    e.text = "by the receiver";
    e.skipped = true;
    Emit(std::move(e));
    return;
  }
  if (ok) {
    ++totals_.filesOk;
    // Basic Kermit reports what went over the line, prefixes and all: a file that made it counts
    // with its size on disk, which both sides know.
    std::string local = config_.direction == kDirectionSend ? sentPath_
                        : currentPath_.empty() || currentPath_.front() == '/' || config_.destDir.empty()
                            ? currentPath_
                            : config_.destDir + "/" + currentPath_;
    struct stat st{};
    bool sized =
        traits_.countsLineBytes && !local.empty() && stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    totals_.bytes += sized ? static_cast<uint64_t>(st.st_size) : Moved();
    FinishReceivedFile();  // Kermit reports no outcome per file: the next file or the end settles it
  } else {
    ++totals_.filesFailed;
    totals_.partialBytes += Moved();
    if (config_.direction == kDirectionReceive) totals_.lastFailedPath = currentPath_;
    AbandonReceivedFile();
  }
}

}  // namespace tarsel::host
