#include "store.h"

#include <charconv>

#include "../db/pool.h"

namespace quorvel::settings {
namespace store {

bool parse_bool_setting(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s == "1" || s == "yes" || s == "true";
}

std::optional<uint32_t> parse_count_setting(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace store

namespace {

// Each kind's text in the table and its reading back; an unreadable count reads as the default.
std::string stored_text(const std::string& v) { return v; }
std::string stored_text(bool v) { return v ? "true" : "false"; }
std::string stored_text(uint32_t v) { return std::to_string(v); }

std::string from_stored(const std::string& text, const Field<std::string>&) { return text; }
bool from_stored(const std::string& text, const Field<bool>&) { return store::parse_bool_setting(text); }
uint32_t from_stored(const std::string& text, const Field<uint32_t>& f) {
  return store::parse_count_setting(text).value_or(f.fallback);
}

constexpr const char* kSelectAll = "SELECT key, value FROM settings";

Result<Settings> read_rows(const Result<std::vector<db::Row>>& rows) {
  if (!rows) return fail(rows.error());
  Settings s;
  for (const db::Row& r : *rows) {
    const db::Value* k = r.get("key");
    const db::Value* v = r.get("value");
    if (!k || !v || k->type != db::Value::Type::Text) continue;
    // The column is TEXT NOT NULL; a value of another class reads like unreadable text.
    const std::string text = v->type == db::Value::Type::Text ? v->s : std::string();
    for_each_field([&](const auto& f) {
      if (k->s == f.stored_key) s.*f.value = from_stored(text, f);
    });
  }
  return s;
}

}  // namespace

Result<Settings> SettingsStore::load_all() const { return read_rows(pool_->fetch_all(kSelectAll)); }

Result<Settings> SettingsStore::update(const SettingsUpdate& u) const {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  auto tx = db::Transaction::begin(std::move(*lease));
  if (!tx) return fail(tx.error());
  std::vector<std::pair<const char*, std::string>> writes;
  for_each_field([&](const auto& f) {
    if (const auto& v = u.*f.update) writes.emplace_back(f.stored_key, stored_text(*v));
  });
  for (auto& [key, value] : writes) {
    auto r = tx->conn().execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=CURRENT_TIMESTAMP",
        {std::string(key), value});
    if (!r) return fail(r.error());  // the transaction rolls back when dropped
  }
  if (auto c = tx->commit(); !c) return fail(c.error());
  // Read back on the connection this update holds: asking the pool for a second one while holding
  // it lets a few updates at once take every connection and wait on each other.
  return read_rows(tx->conn().fetch_all(kSelectAll));
}

}  // namespace quorvel::settings
