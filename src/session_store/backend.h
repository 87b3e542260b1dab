// Where the stored session lives: one secret text per (service, user) entry. The real backend is
// the desktop's Secret Service; tests use the in-memory one.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Secrets are capped at 1280 UTF-16 code units (2560 bytes as UTF-16), the smallest limit of the
// credential stores we target. Both backends enforce it so a too-long session fails the same way
// in tests as on a desktop.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;
inline constexpr const char* kSecretTooLongText = "value too long";

// Refuses a secret over the cap with kSecretTooLongText. Backends call it before touching the store.
tl::expected<void, std::string> check_secret_length(std::string_view secret);

// The user's Secret Service (gnome-keyring, KWallet...) through libsecret. Every call is a blocking
// D-Bus round trip that may even wait for an unlock prompt: never call it on the GTK main thread;
// use a worker thread, or set-up before the event loop runs. There is no file fallback: without a
// reachable service every call fails.
std::shared_ptr<CredentialBackend> make_secret_service_backend();
// An in-process map; see memory_backend.h for scripted failures.
std::shared_ptr<CredentialBackend> make_memory_backend();

}  // namespace quorvel::session_store
