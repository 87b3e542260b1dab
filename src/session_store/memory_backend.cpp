/*
 * An in-memory credential store keyed by (service, user), with failure scripts for each operation
 * and a record of calls. One mutex guards the entries, scripts and history. Each public method
 * takes it, and take_failure runs only under it. get, set and remove each record themselves first,
 * then take any scripted failure, and touch the entries only when none came.
 */
#include "memory_backend.h"

namespace quorvel::session_store {

// Queued one-shot failures come before the standing one. For example, with "write 1" queued and a
// standing text set, the first Set gets "write 1" and later ones get the standing text. With
// neither, nullopt lets the call proceed.
std::optional<std::string> MemoryBackend::take_failure(Op op) {
  Script& s = scripts_[static_cast<int>(op)];
  if (!s.next.empty()) {
    std::string text = std::move(s.next.front());
    s.next.pop_front();
    return text;
  }
  return s.always;
}

tl::expected<std::optional<std::string>, std::string> MemoryBackend::get(const std::string& service,
                                                                         const std::string& user) {
  std::lock_guard lock(mu_);
  // Recorded before any failure check, so refused and failed calls appear in history too.
  history_.push_back(Op::Get);
  if (auto failure = take_failure(Op::Get)) return tl::unexpected(std::move(*failure));
  auto it = entries_.find({service, user});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

tl::expected<void, std::string> MemoryBackend::set(const std::string& service, const std::string& user,
                                                   const std::string& secret) {
  std::lock_guard lock(mu_);
  history_.push_back(Op::Set);
  // The cap refuses before the store is reached, so it leaves a scripted store failure queued.
  if (auto ok = check_secret_length(secret); !ok) return ok;
  if (auto failure = take_failure(Op::Set)) return tl::unexpected(std::move(*failure));
  // Inserts a new entry or replaces the old secret.
  entries_[{service, user}] = secret;
  return {};
}

tl::expected<bool, std::string> MemoryBackend::remove(const std::string& service, const std::string& user) {
  std::lock_guard lock(mu_);
  history_.push_back(Op::Remove);
  if (auto failure = take_failure(Op::Remove)) return tl::unexpected(std::move(*failure));
  // erase returns how many entries went, so 0 gives false for a missing entry rather than an
  // error.
  return entries_.erase({service, user}) > 0;
}

void MemoryBackend::fail_next(Op op, std::string text) {
  std::lock_guard lock(mu_);
  scripts_[static_cast<int>(op)].next.push_back(std::move(text));
}

// nullopt clears the standing failure, and queued ones are unaffected.
void MemoryBackend::fail_always(Op op, std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  scripts_[static_cast<int>(op)].always = std::move(text);
}

// peek and put touch only the entries: no history and no scripted failures, so setting up or
// inspecting a test changes neither.
std::optional<std::string> MemoryBackend::peek(const std::string& service, const std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({service, user});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryBackend::put(const std::string& service, const std::string& user, std::string secret) {
  std::lock_guard lock(mu_);
  entries_[{service, user}] = std::move(secret);
}

std::vector<MemoryBackend::Op> MemoryBackend::history() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so callers never read the vector while another call
  // appends.
  return history_;
}

void MemoryBackend::clear_history() {
  std::lock_guard lock(mu_);
  history_.clear();
}

std::shared_ptr<CredentialBackend> make_memory_backend() { return std::make_shared<MemoryBackend>(); }

}  // namespace quorvel::session_store
