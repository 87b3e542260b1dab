/*
 * Implements the writer's inbox and a capture thread's stop channel, each guarded by its own
 * mutex. Capture callbacks reach put through the offer functions, which count chunks per side and
 * return Full instead of waiting for room. recv, on the writer's thread, waits in kGather periods
 * unless hurry_ is set, then swaps out the whole queue and keeps the previous batch's buffers as
 * spares. MicSender and StopSender count their live handles, so the last handle's destructor wakes
 * the waiting side.
 */
#include "channels.h"

#include <utility>

namespace quorvel::audio::recorder {

// Called under the lock. It returns true only on the first call since recv cleared the flag, so a
// filling side notifies the writer once per batch, not once per chunk.
bool ChunkInbox::hurry() {
  if (hurry_) return false;
  hurry_ = true;
  return true;
}

ChunkInbox::Offer ChunkInbox::put(Msg::Kind kind, SampleChunk& c, bool reuse) {
  std::unique_lock lk(m_);
  const bool sys = kind == Msg::Sys || kind == Msg::SysStart;
  if (receiver_gone_ || (sys && sys_receiver_gone_)) return Offer::Closed;
  size_t& queued = sys ? sys_ : mic_;
  if (queued >= kCapacity) {
    if (!sys) mic_dropped_ = true;
    return Offer::Full;
  }
  queue_.push_back({kind, std::move(c)});
  // A moved-from vector's state is unspecified, so c is reset before a spare may replace it. The
  // Closed and Full returns above leave c untouched.
  c = SampleChunk();
  if (reuse && !spares_.empty()) {
    c.swap(spares_.back());
    spares_.pop_back();
    // The spare keeps its capacity; clear only drops the writer's old samples.
    c.clear();
  }
  // Example: the 128th queued chunk of a side (kCapacity / 2) sets hurry_ and notifies, while the
  // 129th finds the flag already set. The notify happens after unlocking, so the woken writer does
  // not block on the mutex.
  const bool wake = ++queued >= kCapacity / 2 && hurry();
  lk.unlock();
  if (wake) readable_.notify_one();
  return Offer::Sent;
}

ChunkInbox::Offer ChunkInbox::offer_mic(SampleChunk c) { return put(Msg::Mic, c, false); }
ChunkInbox::Offer ChunkInbox::offer_mic_reusing(SampleChunk& c) { return put(Msg::Mic, c, true); }
ChunkInbox::Offer ChunkInbox::offer_sys(SampleChunk c) { return put(Msg::Sys, c, false); }
ChunkInbox::Offer ChunkInbox::offer_sys_reusing(SampleChunk& c) { return put(Msg::Sys, c, true); }
ChunkInbox::Offer ChunkInbox::offer_sys_start() {
  SampleChunk none;
  return put(Msg::SysStart, none, false);
}

bool ChunkInbox::send_mic_end() {
  std::unique_lock lk(m_);
  // Unlike the offers, this blocks until recv empties the queue or close_receiver runs, so the
  // marker is lost only when no writer remains.
  writable_.wait(lk, [&] { return receiver_gone_ || mic_ < kCapacity; });
  if (receiver_gone_) return false;
  queue_.push_back({Msg::MicEnd, {}});
  ++mic_;
  // The flag is set directly rather than through hurry(), because the marker must notify even when
  // the flag was already set.
  hurry_ = true;
  lk.unlock();
  readable_.notify_one();
  return true;
}

ChunkInbox::Offer ChunkInbox::offer_mic_end() {
  std::unique_lock lk(m_);
  if (receiver_gone_) return Offer::Closed;
  if (mic_ >= kCapacity) return Offer::Full;
  queue_.push_back({Msg::MicEnd, {}});
  ++mic_;
  hurry_ = true;
  lk.unlock();
  readable_.notify_one();
  return Offer::Sent;
}

bool ChunkInbox::recv(Batch& out) {
  std::unique_lock lk(m_);
  // Only chunks that own memory become spares, and at most kSpares of them; out.clear() frees the
  // rest.
  for (auto& msg : out)
    if (msg.chunk.capacity() > 0 && spares_.size() < kSpares) spares_.push_back(std::move(msg.chunk));
  out.clear();
  // With no microphone senders left the loop is skipped and recv returns at once. A wait that
  // times out without hurry_ rechecks the queue and waits another period if it is still empty.
  while (queue_.empty() && mic_senders_ > 0) {
    hurry_ = false;
    readable_.wait_for(lk, kGather, [&] { return hurry_; });
  }
  hurry_ = false;
  out.swap(queue_);
  // The whole queue moved into out, so both counts restart at zero; notifying writable_ frees a
  // blocked send_mic_end.
  mic_ = sys_ = 0;
  const bool mic_closed = mic_senders_ == 0;
  const bool dropped = std::exchange(mic_dropped_, false);
  lk.unlock();
  writable_.notify_all();
  // Added after unlocking on every recv once the side has closed. It can follow a MicEnd that
  // send_mic_end already queued.
  if (mic_closed) out.push_back({Msg::MicEnd, {}});
  return dropped;
}

void ChunkInbox::close_receiver() {
  std::lock_guard lk(m_);
  receiver_gone_ = true;
  // Waking writable_ lets a blocked send_mic_end see receiver_gone_ and return false.
  queue_.clear();
  spares_.clear();
  mic_ = sys_ = 0;
  writable_.notify_all();
}

void ChunkInbox::drop_sys_receiver() {
  std::lock_guard lk(m_);
  sys_receiver_gone_ = true;
  // Only system messages are removed, so mic_ stays correct and the microphone side keeps its
  // queued chunks.
  std::erase_if(queue_, [](const Msg& m) { return m.kind == Msg::Sys || m.kind == Msg::SysStart; });
  sys_ = 0;
}

bool ChunkInbox::first_drop_after_close(bool system_side) {
  std::lock_guard lk(m_);
  bool& noted = system_side ? sys_drop_noted_ : mic_drop_noted_;
  // std::exchange returns the old flag, so the result is true only on the first call for each
  // side.
  return !std::exchange(noted, true);
}

size_t ChunkInbox::mic_queued() const {
  std::lock_guard lk(m_);
  return mic_;
}

size_t ChunkInbox::sys_queued() const {
  std::lock_guard lk(m_);
  return sys_;
}

MicSender::MicSender(std::shared_ptr<ChunkInbox> in) : in_(std::move(in)) {
  std::lock_guard lk(in_->m_);
  ++in_->mic_senders_;
}
MicSender::~MicSender() {
  std::unique_lock lk(in_->m_);
  // Only the last handle sets hurry_, which ends recv's wait so that it can append MicEnd.
  if (--in_->mic_senders_ > 0) return;
  in_->hurry_ = true;
  lk.unlock();
  in_->readable_.notify_all();
}

// The writer needs no word when the system side closes: its chunks just stop coming.
SysSender::SysSender(std::shared_ptr<ChunkInbox> in) : in_(std::move(in)) {}
SysSender::~SysSender() = default;

// Called under the lock once woken() holds. Stop is checked first, so it wins over Closed and
// Poked. Only a poke is cleared; Stop and Closed repeat on every later wait.
StopChannel::Wake StopChannel::take() {
  if (stopped_) return Wake::Stop;
  if (senders_ == 0) return Wake::Closed;
  poked_ = false;
  return Wake::Poked;
}

StopChannel::Wake StopChannel::wait() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return woken(); });
  return take();
}

std::optional<StopChannel::Wake> StopChannel::wait_until(const timeutil::Clock& clock, timeutil::SteadyTime deadline) {
  std::unique_lock lk(m_);
  if (!clock.wait_until(lk, cv_, deadline, {}, [&] { return woken(); })) return std::nullopt;
  return take();
}

void StopChannel::poke() {
  std::lock_guard lk(m_);
  poked_ = true;
  cv_.notify_all();
}

StopSender::StopSender(std::shared_ptr<StopChannel> c) : c_(std::move(c)) {
  std::lock_guard lk(c_->m_);
  ++c_->senders_;
}
StopSender::~StopSender() {
  std::lock_guard lk(c_->m_);
  // Only the last handle notifies; waiters then see senders_ == 0 and get Closed unless a stop was
  // sent.
  if (--c_->senders_ == 0) c_->cv_.notify_all();
}
void StopSender::send() {
  std::lock_guard lk(c_->m_);
  c_->stopped_ = true;
  c_->cv_.notify_all();
}

}  // namespace quorvel::audio::recorder
