// Where the stored session lives: one secret text per (service, user) entry. The real backend is
// the desktop's Secret Service; tests use the in-memory one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "../error.h"

namespace quorvel::session_store {

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // nullopt: no such entry. Error text: the store's own failure description.
  virtual tl::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                                     const std::string& user) = 0;
  virtual tl::expected<void, std::string> set(const std::string& service, const std::string& user,
                                              const std::string& secret) = 0;
  // true when an entry existed and was removed, false when there was none.
  virtual tl::expected<bool, std::string> remove(const std::string& service, const std::string& user) = 0;
};

std::shared_ptr<CredentialBackend> make_secret_service_backend();
std::shared_ptr<CredentialBackend> make_memory_backend();

}  // namespace quorvel::session_store
