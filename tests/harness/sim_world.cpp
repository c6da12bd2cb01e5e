/*
 * Runs the virtual clock and moves bytes between the two ends of a line. Write stamps each byte
 * with its arrival time and queues it on the sender's wire; delivery moves due bytes into the
 * peer's input queue, where Read takes them. A party that has to wait registers its condition and
 * deadline, and the last one to do so advances the clock to the next event. One mutex guards the
 * queues and the waiter list, and the functions ending in Locked expect it to be held.
 */
#include "harness/sim_world.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tarsel::sim {

// ---- world ----

void SimWorld::Join() {
  std::lock_guard<std::mutex> l(mu_);
  ++joined_;
  lastJoin_ = std::chrono::steady_clock::now();
}

void SimWorld::Leave() {
  std::lock_guard<std::mutex> l(mu_);
  --joined_;
  // The parties that remain may all be waiting already, so one of them has to wake and advance the
  // clock.
  cv_.notify_all();
}

void SimWorld::AddTimer(uint64_t atUs) {
  std::lock_guard<std::mutex> l(mu_);
  timers_.push_back(atUs);
  cv_.notify_all();
}

void SimWorld::DeliverLocked(SimEnd& from) {
  SimEnd& to = *from.peer_;
  bool moved = false;
  // A full input queue leaves due bytes on the wire, in order, until the reader makes room.
  // Nothing is lost, and the wire can fill up behind them.
  while (!from.wire_.empty() && from.wire_.front().atUs <= nowUs_ && to.rx_.size() < from.model_.rxCapacity) {
    to.rx_.push_back(from.wire_.front().byte);
    from.wire_.pop_front();
    moved = true;
  }
  if (moved) cv_.notify_all();
}

void SimWorld::AdvanceLocked() {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  uint64_t now = nowUs_, next = kNone;
  // Runs the conditions of other parties on this thread with the mutex held, so a condition must
  // not lock the world itself.
  for (const Waiting& w : waiters_) {
    if (w.deadlineUs <= now || (*w.ready && (*w.ready)())) {
      cv_.notify_all();  // someone can go on: the clock stays
      return;
    }
    next = std::min(next, w.deadlineUs);
  }
  // A wire whose receiver is full is left out: its front byte may be long due, and a time in the
  // past would keep the clock from moving. With a deadline at 5000 us, a byte at 3000 and a timer
  // at 4000, the clock goes to 3000.
  for (SimEnd* e : ends_)
    if (!e->wire_.empty() && e->peer_->rx_.size() < e->model_.rxCapacity) next = std::min(next, e->wire_.front().atUs);
  for (uint64_t t : timers_)
    if (t > now) next = std::min(next, t);
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [now](uint64_t t) { return t <= now; }), timers_.end());
  if (next == kNone) {
    std::fprintf(stderr, "sim: every party waits forever\n");
    std::abort();
  }
  if (next > now) nowUs_ = next;
  for (SimEnd* e : ends_) DeliverLocked(*e);
  cv_.notify_all();
}

void SimWorld::WaitUntil(const std::function<bool()>& ready, uint64_t deadlineUs) {
  std::unique_lock<std::mutex> l(mu_);
  for (SimEnd* e : ends_) DeliverLocked(*e);
  // The entry points at the caller's function, which outlives it because the entry is erased
  // before returning. List iterators stay valid while other parties come and go.
  auto it = waiters_.insert(waiters_.end(), Waiting{&ready, deadlineUs});
  ++waiting_;
  for (;;) {
    if (nowUs_ >= deadlineUs || (ready && ready())) break;
    if (waiting_ >= joined_ && std::chrono::steady_clock::now() < lastJoin_ + kJoinGrace) {
      cv_.wait_until(l, lastJoin_ + kJoinGrace);  // another party may be about to join
      continue;
    }
    if (waiting_ >= joined_) {
      uint64_t before = nowUs_;
      AdvanceLocked();
      // After a jump this party checks its own condition again. If the clock stayed, another party
      // can go on, and this one sleeps until notified.
      if (nowUs_ != before) continue;
    }
    cv_.wait(l);
  }
  --waiting_;
  waiters_.erase(it);
}

void SimWorld::Sleep(uint32_t ms) { WaitUntil({}, nowUs_ + static_cast<uint64_t>(ms) * 1000); }

// ---- line ----

SimLine::SimLine(SimWorld& world, LineModel aToB, LineModel bToA) {
  a_.world_ = b_.world_ = &world;
  a_.peer_ = &b_;
  b_.peer_ = &a_;
  a_.model_ = std::move(aToB);
  b_.model_ = std::move(bToA);
  a_.rng_.seed(a_.model_.seed);
  // Offset by one so that equal models do not draw the same random faults in both directions.
  b_.rng_.seed(b_.model_.seed + 1);
  std::lock_guard<std::mutex> l(world.mu_);
  // The world keeps these pointers and never removes them, so the line must stay alive and in
  // place while the world is used.
  world.ends_.push_back(&a_);
  world.ends_.push_back(&b_);
}

// ---- end ----

bool SimEnd::SaveState(Dcb& out) {
  if (failGetState) return false;
  out = current;
  out.BaudRate = baudRate;
  saved = out;
  return true;
}

bool SimEnd::SetState(const Dcb& dcb) {
  if (failSetState) return false;
  applied = dcb;
  current = dcb;
  // A zero rate keeps the previous one. Neither changes the pacing, which comes from the line
  // model alone.
  if (dcb.BaudRate) baudRate = dcb.BaudRate;
  ++setCount;
  return true;
}

bool SimEnd::RestoreState() {
  current = saved;
  ++restoreCount;
  return true;
}

long SimEnd::Read(uint8_t* buf, size_t n) {
  std::lock_guard<std::mutex> l(world_->mu_);
  world_->DeliverLocked(*peer_);
  size_t k = std::min(n, rx_.size());
  std::copy_n(rx_.begin(), k, buf);
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(k));
  if (k) {
    ++readsWithData;
    world_->DeliverLocked(*peer_);  // room again for bytes held on the wire
    world_->Changed();
  }
  return static_cast<long>(k);
}

long SimEnd::Write(const uint8_t* buf, size_t n) {
  std::lock_guard<std::mutex> l(world_->mu_);
  // Duplicated bytes can push the wire past its capacity, where a plain subtraction would wrap
  // around.
  size_t room = model_.wireCapacity > wire_.size() ? model_.wireCapacity - wire_.size() : 0;
  size_t k = std::min(n, room);
  uint64_t now = world_->nowUs_;
  double perByteUs = model_.bytesPerSecond > 0 ? 1e6 / model_.bytesPerSecond : 0;
  std::uniform_real_distribution<double> u(0, 1);
  for (size_t i = 0; i < k; ++i) {
    uint8_t b = buf[i];
    // Counts lost bytes too, so a scripted fault at index 10 means the eleventh byte written
    // whatever the random loss did before it.
    uint64_t index = sentIndex_++;
    ++bytesWritten;
    // The byte occupies the line whether or not it arrives intact.
    uint64_t start = std::max(now, lineFreeUs_);
    // At 1000 bytes/s with 5 ms latency, two bytes written at 0 leave the line at 1000 and 2000 us
    // and arrive at 6000 and 7000.
    lineFreeUs_ = start + static_cast<uint64_t>(perByteUs);
    if (perByteUs > 0 && lineFreeUs_ == start) lineFreeUs_ = start + 1;
    uint64_t at = lineFreeUs_ + static_cast<uint64_t>(model_.latencyMs) * 1000;
    if (cut_) continue;
    if (model_.corruptProbability > 0 && u(rng_) < model_.corruptProbability)
      b ^= static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(rng_));
    if (model_.lossProbability > 0 && u(rng_) < model_.lossProbability) continue;
    if (model_.dataBits == 7) b &= 0x7F;
    FaultAction act = model_.fault ? model_.fault(index, b) : FaultAction::kPass;
    if (act == FaultAction::kCut) {
      cut_ = true;
      continue;
    }
    if (act == FaultAction::kDrop) continue;
    wire_.push_back({at, b});
    if (act == FaultAction::kDuplicate) wire_.push_back({at, b});
  }
  world_->DeliverLocked(*this);
  world_->Changed();
  return static_cast<long>(k);
}

size_t SimEnd::KernelInQueue() {
  std::lock_guard<std::mutex> l(world_->mu_);
  world_->DeliverLocked(*peer_);
  return rx_.size();
}

size_t SimEnd::KernelOutQueue() {
  std::lock_guard<std::mutex> l(world_->mu_);
  return wire_.size();
}

void SimEnd::PurgeInput() {
  std::lock_guard<std::mutex> l(world_->mu_);
  rx_.clear();
  world_->DeliverLocked(*peer_);
}

void SimEnd::PurgeOutput() {
  // Discards what the device still holds: every byte whose transmission has not started. The byte
  // on the wire right now still arrives.
  std::lock_guard<std::mutex> l(world_->mu_);
  // Arrival less latency is the end of a byte's transmission, and one byte time earlier is its
  // start. At 1000 bytes/s, with bytes ending at 1000, 2000 and 3000 us, a purge at 500 drops the
  // last two, and the line is free again at 1000.
  uint64_t now = world_->nowUs_;
  uint64_t latency = static_cast<uint64_t>(model_.latencyMs) * 1000;
  uint64_t perByte = model_.bytesPerSecond > 0 ? static_cast<uint64_t>(1e6 / model_.bytesPerSecond) : 0;
  while (!wire_.empty() && wire_.back().atUs - latency > now + perByte) wire_.pop_back();
  lineFreeUs_ = wire_.empty() ? now : std::max(now, wire_.back().atUs - latency);
}

void SimEnd::SetBreak(bool on) { breakOn = on; }

// ---- waiter ----

void SimWaiter::Wait(unsigned what, uint32_t timeoutMs) {
  uint64_t deadline = w_.NowUs() + static_cast<uint64_t>(timeoutMs) * 1000;
  SimEnd& e = end_;
  // The condition runs under the world lock, so it reads the queues directly; KernelInQueue would
  // lock the mutex a second time.
  w_.WaitUntil(
      [&] {
        if ((what & kWaitPortReadable) && !e.rx_.empty()) return true;
        if ((what & kWaitPortWritable) && e.wire_.size() < e.model_.wireCapacity) return true;
        return alsoReady && alsoReady();
      },
      deadline);
}

}  // namespace tarsel::sim
