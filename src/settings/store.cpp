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

Result<Settings> SettingsStore::load_all() const {
  auto rows = pool_->fetch_all("SELECT key, value FROM settings");
  if (!rows) return fail(rows.error());
  Settings s;
  for (const db::Row& r : *rows) {
    const db::Value* k = r.get("key");
    const db::Value* v = r.get("value");
    if (!k || !v || k->type != db::Value::Type::Text) continue;
    // The column is TEXT NOT NULL; a value of another class reads like unreadable text.
    const std::string text = v->type == db::Value::Type::Text ? v->s : std::string();
    const std::string& key = k->s;
    if (key == "api_base_url") s.api_base_url = text;
    else if (key == "dashboard_base_url") s.dashboard_base_url = text;
    else if (key == "default_input_device") s.default_input_device = text;
    else if (key == "capture_system_audio") s.capture_system_audio = store::parse_bool_setting(text);
    else if (key == "auto_delete_local_after_upload")
      s.auto_delete_local_after_upload = store::parse_bool_setting(text);
    else if (key == "enable_calendar_prompts") s.enable_calendar_prompts = store::parse_bool_setting(text);
    else if (key == "auto_stop_on_silence") s.auto_stop_on_silence = store::parse_bool_setting(text);
    else if (key == "local_retention_days") s.local_retention_days = store::parse_count_setting(text).value_or(7);
    else if (key == "auto_stop_silence_minutes")
      s.auto_stop_silence_minutes = store::parse_count_setting(text).value_or(3);
  }
  return s;
}

Result<Settings> SettingsStore::update(const SettingsUpdate& u) const {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  auto tx = db::Transaction::begin(std::move(*lease));
  if (!tx) return fail(tx.error());
  std::vector<std::pair<const char*, std::string>> writes;
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  if (u.api_base_url) writes.emplace_back("api_base_url", *u.api_base_url);
  if (u.dashboard_base_url) writes.emplace_back("dashboard_base_url", *u.dashboard_base_url);
  if (u.default_input_device) writes.emplace_back("default_input_device", *u.default_input_device);
  if (u.capture_system_audio) writes.emplace_back("capture_system_audio", b(*u.capture_system_audio));
  if (u.auto_delete_local_after_upload)
    writes.emplace_back("auto_delete_local_after_upload", b(*u.auto_delete_local_after_upload));
  if (u.local_retention_days) writes.emplace_back("local_retention_days", std::to_string(*u.local_retention_days));
  if (u.enable_calendar_prompts) writes.emplace_back("enable_calendar_prompts", b(*u.enable_calendar_prompts));
  if (u.auto_stop_on_silence) writes.emplace_back("auto_stop_on_silence", b(*u.auto_stop_on_silence));
  if (u.auto_stop_silence_minutes)
    writes.emplace_back("auto_stop_silence_minutes", std::to_string(*u.auto_stop_silence_minutes));
  for (auto& [key, value] : writes) {
    auto r = tx->conn().execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=CURRENT_TIMESTAMP",
        {std::string(key), value});
    if (!r) return fail(r.error());  // the transaction rolls back when dropped
  }
  if (auto c = tx->commit(); !c) return fail(c.error());
  return load_all();
}

}  // namespace quorvel::settings
