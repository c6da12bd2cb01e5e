// An in-process host for tests: answers the server's queries from fields, hands out files,
// chooses receive paths, records every message, and can post to the server at virtual times.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness/sim_world.h"
#include "platform/host_codes.h"
#include "platform/host_transport.h"

namespace tarsel::sim {

// One transfer message the server sent to this host.
struct HostMessage {
  uint16_t code = 0;      // the host code (wParam of the transfer message)
  uint32_t value = 0;     // lParam
  std::string text;       // HC_STATUS text; HC_FILE_INFO: the announced name (receive) or "" (send)
  uint32_t atMs = 0;      // virtual time of the send
};

class ScriptedHost final : public HostTransport {
 public:
  explicit ScriptedHost(SimWorld* world = nullptr) : world_(world) {}

  // Answers.
  uint16_t protocol = 0, direction = 0, windowMode = 0, ownerWindow = 0, portId = 3;
  // Send side: paths handed out in order (name = the base name), then empty buffers.
  std::vector<std::string> sendPaths;
  // Receive side: where an announced name is stored. Default: receiveDir + "/" + name, or the
  // announced name as it stands when receiveDir is empty.
  std::string receiveDir;
  std::function<std::string(const std::string& announcedName)> choosePath;
  // Answers as given but never rewrites the buffers of a file-information exchange.
  bool leaveFileInfoAlone = false;
  // Receive side: the reply's result is 0, so a file that exists at the chosen path is opened as
  // the engine is designed to (resumed, emptied), as by a host that passes only its handle; the
  // engine tests that meet an existing file (a partial file to resume) rely on it. False: the reply
  // asks for every file to be created new (kFileInfoMustBeNew), as tarsel's does.
  bool keepExisting = true;

  // Posts the message (WM_CLOSE, WM_QUIT) to the server at a virtual time.
  void PostAt(uint32_t ms, uint16_t message);
  // Makes the link break (as if the host died) at a virtual time.
  void BreakAt(uint32_t ms);

  // Records.
  std::vector<HostFrame> sent;        // every send, in order
  std::vector<HostFrame> posted;      // every post from the server
  std::vector<HostMessage> events;      // every transfer-message send
  std::vector<std::string> announced; // names the server announced (receive side)

  std::vector<uint16_t> Queries() const;        // codes of the queries (1, 2, 3, 4, 12) in order
  std::vector<std::string> StatusTexts() const; // HC_STATUS texts in order, markers included
  int Count(uint16_t code) const;
  // The completion code posted (5 or 13), or 0 if none yet.
  uint16_t Completion() const;
  // True if a post for `message` became due and is still pending (for the waiter).
  bool PostDue() const;

  uint32_t Send(const HostFrame& f, std::vector<uint8_t>* replyPayload) override;
  void Post(const HostFrame& f) override { posted.push_back(f); }
  bool TakePost(HostFrame& out) override;
  bool Broken() const override;
  int PollFd() const override { return -1; }

 private:
  uint32_t Now() const { return world_ ? world_->NowMs() : 0; }
  SimWorld* world_;
  size_t nextSend_ = 0;
  struct Pending {
    uint32_t atMs;
    uint16_t message;
  };
  std::vector<Pending> pending_;
  uint32_t breakAt_ = 0xFFFFFFFFu;
  mutable bool breakSeen_ = false;  // the break wakes a waiter once, as a closing socket does
};

}  // namespace tarsel::sim
