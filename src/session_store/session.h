// The stored session: one credential-store entry (service "com.quorvel.desktop", user "session")
// whose secret is a compact JSON map of texts. Every change reads the whole map, changes a key or
// two and writes it back; an empty map is never stored, the entry is deleted instead. The token
// cells follow a change only after the store accepted it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "../error.h"
#include "backend.h"
#include "token_cell.h"

namespace quorvel::session_store {

inline constexpr const char* kService = "com.quorvel.desktop";
inline constexpr const char* kUser = "session";

enum class TokenKind { Jwt = 0, RefreshToken = 1, ApiKey = 2 };
const char* key_of(TokenKind k);

using SessionMap = std::map<std::string, std::string>;

struct RestoredSession {
  std::optional<std::string> jwt;
  std::optional<std::string> refresh_token;
  std::optional<std::string> api_key;
};

// The entry's handle. Opening reads and creates nothing.
struct Entry {
  std::shared_ptr<CredentialBackend> backend;
  std::string service;
  std::string user;
};
using Store = std::shared_ptr<CredentialBackend>;

Result<Entry> open_entry(const Store& store);
Result<SessionMap> load_session(const Store& store);
VoidResult save_session(const Store& store, const SessionMap& map);
VoidResult remove_kind(const Store& store, TokenKind kind);
VoidResult store_tokens(const Store& store, const TokenCell& access, const TokenCell& refresh, std::string access_token,
                        std::string refresh_token);
VoidResult forget_access_token(const Store& store, const TokenCell& access);
VoidResult forget_refresh_token(const Store& store, const TokenCell& refresh);
Result<RestoredSession> restore(const Store& store);

// The stored form: compact JSON, keys in byte order.
std::string encode_map(const SessionMap& map);

}  // namespace quorvel::session_store
