// One server served over its host link: answers the queries, hands out or places the files, tracks
// every event, and ends with the completion code. Non-blocking and pollable, so several sessions
// (a sender and a receiver on one virtual cable) are served in one poll loop.
//
//   Fd()            the link to poll (POLLIN always, POLLOUT while WantsWrite()); -1 once closed
//   OnReadable()    reads what arrived, answers every send at once
//   OnWritable()    sends what is queued (replies, posts)
//   PostQuit()      posts WM_QUIT: the server cancels, sends its abort sequence, then posts 13
//   Over()          the link is closed (after the completion code, EOF, or a broken frame)
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/receive_policy.h"
#include "host/send_links.h"
#include "platform/host_codes.h"
#include "platform/host_wire.h"
#include "platform/protocols.h"

namespace tarsel::host {

// The line is always inherited as this fd; HC_PORT answers it.
inline constexpr int kServerLineFd = 3;
inline constexpr int kServerLinkFd = 4;
inline constexpr uint16_t kDefaultOwnerWindow = 0x0042;

struct HostSessionConfig {
  uint16_t protocol = 0;
  uint16_t direction = kDirectionSend;
  uint16_t windowMode = 0;
  uint16_t ownerWindow = kDefaultOwnerWindow;
  uint16_t portId = kServerLineFd;
  std::vector<std::string> sendFiles;                // send side, handed out in order
  ExistingPolicy existing = ExistingPolicy::kRename;  // receive side
  std::string destDir = ".";                          // the receiving server's working directory
  bool applyFileTimes = true;  // receive side: a complete file gets the sender's modification time
  std::string receiveName;  // receive side, XModem: the name to store under instead of the server's UNTITLED.nnn
  // B+ only: serve both directions in the one session (uploads of sendFiles, downloads into
  // destDir). Otherwise `direction` says which one is served and the other is refused.
  bool bplusBoth = false;
};

enum class HostEventKind {
  kQuery,        // code, value = the answer
  kFileInfo,     // name, path = what the host answered (path empty: end of batch / refused; --existing
                 // overwrite: the file it replaces once complete, the temporary name in the note), text = note
  kTotalSize,    // value
  kBytesDone,    // value
  kStatus,       // text
  kClockStart,   // "cpsStart": the file's clock started
  kErrorCount,   // "errorCount++": one more error counted
  kFileTime,     // "filetime: N": the sender's modification time, fileTime = N (seconds since 1970)
  kFileDone,     // text = a note (receive: "dated ..." when the sender's time was applied)
  kFileFailed,
  kEnable,       // WM_ENABLE post: value = window, code = 1 enable / 0 disable
  kCompletion,   // code = 5 or 13
  kUnknown,      // a send with a code this host does not know: code, value (answered 0)
  kLinkClosed,   // text = why
};

struct HostEvent {
  HostEventKind kind = HostEventKind::kUnknown;
  uint16_t code = 0;
  uint32_t value = 0;
  std::string text;
  std::string name;
  std::string path;
  int64_t fileTime = 0;
  // kFileFailed: the file was skipped on purpose (the receiver's --existing refuse, or a ZModem
  // receiver that skipped it at its header), not lost: it is counted apart and fails nothing.
  bool skipped = false;
};

struct SessionTotals {
  uint32_t filesOk = 0;
  uint32_t filesFailed = 0;
  uint32_t filesSkipped = 0;  // skipped on purpose (see HostEvent::skipped)
  uint64_t bytes = 0;        // bytes moved for the files finished so far (a resume counts from where it resumed)
  uint64_t partialBytes = 0; // bytes of files that failed or were cut short (their last count)
  std::string lastFailedPath;  // receive side: the path of the last file that failed, "" if none
  bool remoteStarted = false;  // the remote side has started the transfer (MarksRemoteStart)
  uint32_t errors = 0;       // "errorCount++" markers
  uint32_t currentTotal = 0;
  uint32_t currentDone = 0;
  uint32_t currentBase = 0;  // bytes of the current file there before it moved (a resumed file's start)
  std::string currentName;
  std::string lastStatus;
  std::string refusal;       // why this host refused the remote's request (B+), when it did
  bool serverCancelled = false;  // the server ended its session as cancelled (kMarkCancelled)
};

class HostSession {
 public:
  // Takes ownership of `linkFd` (made non-blocking here).
  HostSession(int linkFd, HostSessionConfig config);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  void SetEventSink(std::function<void(const HostEvent&)> sink) { sink_ = std::move(sink); }

  int Fd() const { return fd_; }
  bool WantsWrite() const { return !out_.empty(); }
  void OnReadable();
  void OnWritable();
  void PostQuit();

  bool Over() const { return fd_ < 0; }
  // 5, 13, or 0 when the link closed without a completion code.
  uint16_t CompletionCode() const { return completion_; }
  const SessionTotals& Totals() const { return totals_; }
  // The queries in the order the server asked them.
  const std::vector<uint16_t>& Queries() const { return queries_; }
  const HostSessionConfig& Config() const { return config_; }
  // Send side: the files never handed to the server (the batch stopped before them).
  std::vector<std::string> NotSent() const;

 private:
  void ReadFrames();
  void Handle(const HostFrame& f);
  uint32_t Answer(const HostFrame& f, std::vector<uint8_t>& replyPayload);
  // Makes the reply to a file-information send; returns the answer (0 or kFileInfoMustBeNew).
  uint32_t FileInfo(const HostFrame& f, std::vector<uint8_t>& replyPayload);
  void Queue(const HostFrame& f);
  void Close(const std::string& why);
  void Emit(HostEvent e);

  int fd_;
  HostSessionConfig config_;
  const ProtocolTraits& traits_;  // config_.protocol's
  uint16_t transferMessage_;
  FrameDecoder decoder_;
  std::vector<uint8_t> out_;
  bool reading_ = false;  // inside OnReadable: replies wait until what was read is handled
  size_t nextFile_ = 0;
  bool currentFileFailed_ = false;
  bool fileOpen_ = false;  // a file was handed out or announced and has no outcome yet
  std::string currentPath_;  // receive side: the path handed to the server for the current file
  std::string replacesPath_;  // receive side: the file the current one replaces once complete (overwrite)
  std::string sentPath_;     // send side: the path handed to the server for the current file
  bool statusSinceFileInfo_ = false;  // the server has given a status text for the current file
  bool progressSinceFileInfo_ = false;  // the server has reported bytes done for the current file
  bool currentSkipped_ = false;  // receive side: the policy refused the current file (--existing refuse)
  SendLinks links_;              // send side: short paths for files whose own path does not fit
  char bplusRequest_ = 0;  // B+: 'U' or 'D' from the server's marker before the next exchange
  bool BPlusFileInfo(const FileInfoImage& info, size_t pathRoom, std::vector<uint8_t>& replyPayload, HostEvent& e);
  void SettleOpenFile(bool ok);
  uint64_t Moved() const;  // what of the current file moved in this session
  std::string FinishReceivedFile();
  void AbandonReceivedFile();
  std::string LocalPath(const std::string& path) const;  // relative to the server's directory
  std::optional<int64_t> pendingTime_;  // a time reported before its file was announced
  std::optional<uint64_t> pendingSize_;  // a size reported before its file was announced
  std::optional<int64_t> currentTime_;  // the time of the file being received
  uint16_t completion_ = 0;
  SessionTotals totals_;
  std::vector<uint16_t> queries_;
  std::function<void(const HostEvent&)> sink_;
};

}  // namespace tarsel::host
