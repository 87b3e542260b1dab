// A shared, lockable optional token text; copies share one value.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace quorvel::session_store {

class TokenCell {
 public:
  // Each new cell allocates its own Inner; copying a TokenCell copies the pointer, so copies see
  // each other's set.
  TokenCell() : p_(std::make_shared<Inner>()) {}
  static TokenCell new_with(std::optional<std::string> v) {
    TokenCell c;
    // No lock is needed because c is not yet visible to another thread.
    c.p_->value = std::move(v);
    return c;
  }
  std::optional<std::string> get() const {
    // Readers share the lock and each gets its own copy.
    std::shared_lock lk(p_->mu);
    return p_->value;
  }
  void set(std::optional<std::string> v) const {
    std::unique_lock lk(p_->mu);
    p_->value = std::move(v);
  }
  void clear() const { set(std::nullopt); }
  // Compares identity, not content.
  bool same_cell(const TokenCell& o) const { return p_ == o.p_; }

 private:
  struct Inner {
    mutable std::shared_mutex mu;
    std::optional<std::string> value;
  };
  std::shared_ptr<Inner> p_;
};

}  // namespace quorvel::session_store
