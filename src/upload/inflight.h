// The ids of the recordings whose upload job is running, and the per-job guard that takes its id
// out again however the job ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace quorvel::upload::worker {

class InFlightSet {
 public:
  // Inserts the id; false when it is already present.
  bool try_insert(const std::string& id);
  void remove(const std::string& id);
  bool contains(const std::string& id) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> ids_;
};

// Moved into the job's thread; removes its id when destroyed.
class InFlightGuard {
 public:
  InFlightGuard(std::string id, std::shared_ptr<InFlightSet> set) : id_(std::move(id)), set_(std::move(set)) {}
  InFlightGuard(InFlightGuard&&) = default;
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  InFlightGuard(const InFlightGuard&) = delete;
  ~InFlightGuard();

 private:
  std::string id_;
  std::shared_ptr<InFlightSet> set_;
};

}  // namespace quorvel::upload::worker
