#include "channels.h"

namespace quorvel::audio::recorder {

ChunkInbox::Offer ChunkInbox::offer_mic(SampleChunk c) {
  std::lock_guard lk(m_);
  if (receiver_gone_) return Offer::Closed;
  if (mic_.size() >= kCapacity) return Offer::Full;
  mic_.emplace_back(std::move(c));
  readable_.notify_one();
  return Offer::Sent;
}

bool ChunkInbox::send_mic_end() {
  std::unique_lock lk(m_);
  writable_.wait(lk, [&] { return receiver_gone_ || mic_.size() < kCapacity; });
  if (receiver_gone_) return false;
  mic_.emplace_back(std::nullopt);
  readable_.notify_one();
  return true;
}

ChunkInbox::Offer ChunkInbox::offer_mic_end() {
  std::lock_guard lk(m_);
  if (receiver_gone_) return Offer::Closed;
  if (mic_.size() >= kCapacity) return Offer::Full;
  mic_.emplace_back(std::nullopt);
  readable_.notify_one();
  return Offer::Sent;
}

ChunkInbox::Offer ChunkInbox::offer_sys(SampleChunk c) {
  std::lock_guard lk(m_);
  if (receiver_gone_ || sys_receiver_gone_) return Offer::Closed;
  if (sys_.size() >= kCapacity) return Offer::Full;
  sys_.push_back(std::move(c));
  readable_.notify_one();
  return Offer::Sent;
}

ChunkInbox::Msg ChunkInbox::recv(bool watch_sys) {
  std::unique_lock lk(m_);
  for (;;) {
    if (!mic_.empty()) {
      Msg m{mic_.front() ? Msg::Mic : Msg::MicEnd, {}};
      if (mic_.front()) m.chunk = std::move(*mic_.front());
      mic_.pop_front();
      writable_.notify_all();
      return m;
    }
    if (mic_senders_ == 0) return {Msg::MicEnd, {}};
    if (watch_sys) {
      if (!sys_.empty()) {
        auto c = std::move(sys_.front());
        sys_.pop_front();
        return {Msg::Sys, std::move(c)};
      }
      if (sys_senders_ == 0) return {Msg::SysClosed, {}};
    }
    readable_.wait(lk);
  }
}

void ChunkInbox::close_receiver() {
  std::lock_guard lk(m_);
  receiver_gone_ = true;
  mic_.clear();
  sys_.clear();
  writable_.notify_all();
}

void ChunkInbox::drop_sys_receiver() {
  std::lock_guard lk(m_);
  sys_receiver_gone_ = true;
  sys_.clear();
}

size_t ChunkInbox::mic_queued() const {
  std::lock_guard lk(m_);
  return mic_.size();
}

size_t ChunkInbox::sys_queued() const {
  std::lock_guard lk(m_);
  return sys_.size();
}

MicSender::MicSender(std::shared_ptr<ChunkInbox> in) : in_(std::move(in)) {
  std::lock_guard lk(in_->m_);
  ++in_->mic_senders_;
}
MicSender::~MicSender() {
  std::lock_guard lk(in_->m_);
  if (--in_->mic_senders_ == 0) in_->readable_.notify_all();
}

SysSender::SysSender(std::shared_ptr<ChunkInbox> in) : in_(std::move(in)) {
  std::lock_guard lk(in_->m_);
  ++in_->sys_senders_;
}
SysSender::~SysSender() {
  std::lock_guard lk(in_->m_);
  if (--in_->sys_senders_ == 0) in_->readable_.notify_all();
}

StopChannel::Wake StopChannel::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, d, [&] { return stopped_ || senders_ == 0; });
  if (stopped_) return Wake::Stop;
  if (senders_ == 0) return Wake::Closed;
  return Wake::Timeout;
}

StopChannel::Wake StopChannel::wait() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return stopped_ || senders_ == 0; });
  return stopped_ ? Wake::Stop : Wake::Closed;
}

StopSender::StopSender(std::shared_ptr<StopChannel> c) : c_(std::move(c)) {
  std::lock_guard lk(c_->m_);
  ++c_->senders_;
}
StopSender::~StopSender() {
  std::lock_guard lk(c_->m_);
  if (--c_->senders_ == 0) c_->cv_.notify_all();
}
void StopSender::send() {
  std::lock_guard lk(c_->m_);
  c_->stopped_ = true;
  c_->cv_.notify_all();
}

}  // namespace quorvel::audio::recorder
