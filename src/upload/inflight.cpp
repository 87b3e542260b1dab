/*
 * Each InFlightSet method holds the mutex for its whole body; the guard removes its id on
 * destruction unless it was moved from.
 */
#include "upload/inflight.h"

namespace quorvel::upload::worker {

bool InFlightSet::try_insert(const std::string& id) {
  std::lock_guard lk(mu_);
  return ids_.insert(id).second;
}

void InFlightSet::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  ids_.erase(id);
}

bool InFlightSet::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return ids_.count(id) != 0;
}

size_t InFlightSet::size() const {
  std::lock_guard lk(mu_);
  return ids_.size();
}

InFlightGuard::~InFlightGuard() {
  // A moved-from guard has a null set_ and removes nothing.
  if (set_) set_->remove(id_);
}

}  // namespace quorvel::upload::worker
