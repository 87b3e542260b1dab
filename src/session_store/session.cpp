/*
 * Keeps the session tokens as one JSON map in a single credential-store entry, which is read and
 * rewritten whole on every change. Every backend call goes through load_session and save_session;
 * remove_kind, store_tokens, restore and the forget functions build on those two. The forget and
 * store functions change the shared TokenCell values only after the save succeeded, so a failed
 * write leaves the cells as they were.
 */
#include "session.h"

#include <nlohmann/json.hpp>

namespace quorvel::session_store {
namespace {

// Joins the prefix and the backend's reason, e.g. "keyring read: " and "timeout" give the internal
// error "keyring read: timeout".
AppError internal(const char* prefix, const std::string& why) { return AppError::internal(prefix + why); }

// Every backend refuses secrets over the size limit itself (backend.h), so fakes and the real
// store fail alike.
tl::expected<void, std::string> write_secret(const Entry& e, const std::string& text) {
  return e.backend->set(e.service, e.user, text);
}

// Success also when there was no entry.
tl::expected<void, std::string> delete_secret(const Entry& e) {
  // The bool saying whether an entry existed is dropped, so only a backend failure is an error.
  auto r = e.backend->remove(e.service, e.user);
  if (!r) return tl::unexpected(r.error());
  return {};
}

}  // namespace

const char* key_of(TokenKind k) {
  switch (k) {
    case TokenKind::Jwt: return "jwt";
    case TokenKind::RefreshToken: return "refresh_token";
    case TokenKind::ApiKey: return "api_key";
  }
  // Reached only for a value outside the three enumerators; such a value reads and writes the jwt
  // key.
  return "jwt";
}

std::string encode_map(const SessionMap& map) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : map) j[k] = v;
  // Indent -1 gives compact output, and the replace handler substitutes invalid UTF-8 instead of
  // throwing during dump.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Entry> open_entry(const Store& store) {
  if (!store) return fail(internal("keyring entry: ", "no credential store available"));
  return Entry{store, kService, kUser};
}

Result<SessionMap> load_session(const Store& store) {
  auto e = open_entry(store);
  if (!e) return fail(e.error());
  auto text = e->backend->get(e->service, e->user);
  if (!text) return fail(internal("keyring read: ", text.error()));
  SessionMap map;
  if (!*text) return map;
  // A damaged entry counts as no stored session.
  auto j = nlohmann::json::parse(**text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return map;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // One non-string value discards the whole map, not just that key, so a half-valid entry also
    // counts as no session.
    if (!it.value().is_string()) return SessionMap{};
    map[it.key()] = it.value().get<std::string>();
  }
  return map;
}

VoidResult save_session(const Store& store, const SessionMap& map) {
  auto e = open_entry(store);
  if (!e) return fail(e.error());
  if (map.empty()) {
    // An empty map deletes the entry instead of storing "{}", and deleting an absent entry counts
    // as success.
    if (auto d = delete_secret(*e); !d) return fail(internal("keyring delete: ", d.error()));
    return {};
  }
  const std::string text = encode_map(map);
  auto first = write_secret(*e, text);
  if (first) return {};
  // After a failed write, the entry is deleted and written once more; if the delete also fails,
  // both reasons are joined, e.g. "keyring write: A; cleanup: B".
  if (auto d = delete_secret(*e); !d)
    return fail(AppError::internal("keyring write: " + first.error() + "; cleanup: " + d.error()));
  if (auto second = write_secret(*e, text); !second) return fail(internal("keyring write (retry): ", second.error()));
  return {};
}

VoidResult remove_kind(const Store& store, TokenKind kind) {
  auto map = load_session(store);
  if (!map) return fail(map.error());
  // An absent key means nothing changed, so nothing is written; erasing the last key makes
  // save_session delete the entry.
  if (map->erase(key_of(kind)) == 0) return {};
  return save_session(store, *map);
}

VoidResult store_tokens(const Store& store, const TokenCell& access, const TokenCell& refresh, std::string access_token,
                        std::string refresh_token) {
  auto map = load_session(store);
  if (!map) return fail(map.error());
  (*map)[key_of(TokenKind::Jwt)] = access_token;
  (*map)[key_of(TokenKind::RefreshToken)] = refresh_token;
  // Other keys such as api_key survive because the loaded map is rewritten whole; on a refused
  // save the cells keep their old values.
  if (auto s = save_session(store, *map); !s) return s;
  access.set(std::move(access_token));
  refresh.set(std::move(refresh_token));
  return {};
}

VoidResult forget_access_token(const Store& store, const TokenCell& access) {
  if (auto r = remove_kind(store, TokenKind::Jwt); !r) return r;
  // Cleared only after the store dropped the key, so memory never runs ahead of the store.
  access.set(std::nullopt);
  return {};
}

VoidResult forget_refresh_token(const Store& store, const TokenCell& refresh) {
  if (auto r = remove_kind(store, TokenKind::RefreshToken); !r) return r;
  refresh.set(std::nullopt);
  return {};
}

Result<RestoredSession> restore(const Store& store) {
  auto map = load_session(store);
  if (!map) return fail(map.error());
  RestoredSession s;
  // A key missing from the map gives nullopt; a damaged entry loads as an empty map, so all three
  // come back empty.
  auto get = [&](TokenKind k) -> std::optional<std::string> {
    auto it = map->find(key_of(k));
    if (it == map->end()) return std::nullopt;
    return it->second;
  };
  s.jwt = get(TokenKind::Jwt);
  s.refresh_token = get(TokenKind::RefreshToken);
  s.api_key = get(TokenKind::ApiKey);
  return s;
}

}  // namespace quorvel::session_store
