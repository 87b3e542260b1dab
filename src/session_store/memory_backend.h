// In-process credential store for tests: a thread-safe map with scripted failures per operation.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "backend.h"

namespace quorvel::session_store {

class MemoryBackend : public CredentialBackend {
 public:
  enum class Op { Get, Set, Remove };

  tl::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                            const std::string& user) override;
  tl::expected<void, std::string> set(const std::string& service, const std::string& user,
                                      const std::string& secret) override;
  tl::expected<bool, std::string> remove(const std::string& service, const std::string& user) override;

  // The next call of `op` fails with `text` and changes nothing; queued calls fail in order.
  void fail_next(Op op, std::string text);
  // Every call of `op` fails with `text` until cleared with nullopt. One-shot failures go first.
  void fail_always(Op op, std::optional<std::string> text);

  // Direct access that bypasses failures, the length cap and the call history.
  std::optional<std::string> peek(const std::string& service, const std::string& user) const;
  void put(const std::string& service, const std::string& user, std::string secret);

  // Every call made through the interface, in order, including failed ones.
  std::vector<Op> history() const;
  void clear_history();

 private:
  using Key = std::pair<std::string, std::string>;
  struct Script {
    std::deque<std::string> next;
    std::optional<std::string> always;
  };
  // Pops the scripted failure for `op`, if any. Caller holds mu_.
  std::optional<std::string> take_failure(Op op);

  mutable std::mutex mu_;
  std::map<Key, std::string> entries_;
  Script scripts_[3];
  std::vector<Op> history_;
};

}  // namespace quorvel::session_store
