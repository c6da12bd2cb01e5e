/*
 * Plays the host's side of the host link from a script, so a test can run a session without a real
 * host. Each frame the session sends is recorded and answered from preset fields, while posts and
 * a break fall due by comparing their set times with Now(). When a world is attached, scheduling
 * also sets a timer in it for that time.
 */
#include "harness/scripted_host.h"

#include "platform/host_wire.h"
#include "shell/host_link.h"

namespace tarsel::sim {

void ScriptedHost::PostAt(uint32_t ms, uint16_t message) {
  // Widened before the multiplication: 5000000 ms becomes 5000000000, which no longer fits 32
  // bits.
  pending_.push_back({ms, message});
  if (world_) world_->AddTimer(static_cast<uint64_t>(ms) * 1000);
}

void ScriptedHost::BreakAt(uint32_t ms) {
  breakAt_ = ms;
  if (world_) world_->AddTimer(static_cast<uint64_t>(ms) * 1000);
}

bool ScriptedHost::Broken() const {
  bool b = Now() >= breakAt_;
  // Remembering that the break was noticed stops PostDue from reporting it again on every later
  // call.
  if (b) breakSeen_ = true;
  return b;
}

bool ScriptedHost::PostDue() const {
  for (const Pending& p : pending_)
    if (p.atMs <= Now()) return true;
  return Now() >= breakAt_ && !breakSeen_;
}

bool ScriptedHost::TakePost(HostFrame& out) {
  // Takes the first due post in the order of the PostAt calls, not of their times: with posts set
  // for 50 and then 20, a call at 60 returns the one for 50. Each call removes at most one.
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].atMs <= Now()) {
      out = HostFrame{};
      out.kind = kFramePost;
      out.message = pending_[i].message;
      pending_.erase(pending_.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

uint32_t ScriptedHost::Send(const HostFrame& f, std::vector<uint8_t>* replyPayload) {
  // After the break a frame leaves no trace in sent or events, and replyPayload stays untouched.
  if (Broken()) return 0;
  sent.push_back(f);
  HostMessage ev{f.wParam, f.lParam, {}};
  uint32_t answer = 0;
  switch (f.wParam) {
    case HC_PROTOCOL: answer = protocol; break;
    case HC_PORT: answer = portId; break;
    case HC_WINDOW_MODE: answer = windowMode; break;
    case HC_OWNER_WINDOW: answer = ownerWindow; break;
    case HC_DIRECTION: answer = direction; break;
    case HC_STATUS:
      // Drops the payload's last byte, the terminator; the check for empty keeps end() - 1 valid.
      if (!f.payload.empty()) ev.text.assign(f.payload.begin(), f.payload.end() - 1);
      break;
    case HC_FILE_INFO: {
      FileInfoImage img;
      // An undecodable image is still logged as an event, but gets answer 0 and no reply payload.
      if (!DecodeFileInfoImage(f.payload, img)) break;
      std::vector<uint8_t> reply = f.payload;
      if (direction == 1) {  // the server asks for the next file
        std::string path, name;
        // Once the list is used up, path and name stay empty, and the reply carries those empty
        // strings.
        if (nextSend_ < sendPaths.size()) {
          path = sendPaths[nextSend_++];
          size_t slash = path.find_last_of('/');
          name = slash == std::string::npos ? path : path.substr(slash + 1);
        }
        if (!leaveFileInfoAlone && !RewriteFileInfoImage(reply, &name, &path)) reply.assign(1, 0);
      } else {
        ev.text = img.name;
        announced.push_back(img.name);
        // choosePath takes precedence over receiveDir; with neither, the path from the image is
        // kept.
        std::string path = choosePath ? choosePath(img.name) : receiveDir.empty() ? img.path : receiveDir + "/" + img.name;
        if (!leaveFileInfoAlone && !RewriteFileInfoImage(reply, nullptr, &path)) reply.assign(1, 0);
        if (!keepExisting) answer = kFileInfoMustBeNew;
      }
      if (replyPayload) *replyPayload = std::move(reply);
      break;
    }
    default: break;
  }
  ev.atMs = Now();
  events.push_back(ev);
  return answer;
}

std::vector<uint16_t> ScriptedHost::Queries() const {
  std::vector<uint16_t> q;
  for (const HostMessage& e : events)
    if (e.code == HC_WINDOW_MODE || e.code == HC_PORT || e.code == HC_OWNER_WINDOW || e.code == HC_PROTOCOL ||
        e.code == HC_DIRECTION)
      q.push_back(e.code);
  return q;
}

std::vector<std::string> ScriptedHost::StatusTexts() const {
  std::vector<std::string> t;
  for (const HostMessage& e : events)
    if (e.code == HC_STATUS) t.push_back(e.text);
  return t;
}

int ScriptedHost::Count(uint16_t code) const {
  int n = 0;
  for (const HostMessage& e : events) n += e.code == code;
  return n;
}

uint16_t ScriptedHost::Completion() const {
  // The first completion posted wins; 0 means none has been posted yet.
  for (const HostFrame& p : posted)
    if (p.wParam == HC_SESSION_OK || p.wParam == HC_SESSION_FAILED) return p.wParam;
  return 0;
}

}  // namespace tarsel::sim
