#include "command.h"

#include <fmt/format.h>

#include <limits>

namespace quorvel::commands {

namespace {
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", json::dump(v));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json::dump(v));
    case Json::value_t::string: return fmt::format("string {}", json::dump(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}
}  // namespace

void Args::refuse_type(const char* key, const std::string& reason) {
  if (!refusal_) refusal_ = fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, reason);
}

const Json* Args::lookup(const char* key, bool required) {
  if (refusal_) return nullptr;
  const Json* v = nullptr;
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end() && !it->is_null()) v = &*it;
  }
  if (!v && required) refusal_ = fmt::format("command {} missing required key {}", cmd_, key);
  return v;
}

#define QV_EXPECT(key, v, what) refuse_type(key, fmt::format("invalid type: {}, expected {}", describe(*v), what))

std::optional<std::string> Args::opt_string(const char* key) {
  const Json* v = lookup(key, false);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    QV_EXPECT(key, v, "a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}
std::string Args::req_string(const char* key) {
  if (!lookup(key, true)) return {};
  return opt_string(key).value_or(std::string());
}
std::optional<bool> Args::opt_bool(const char* key) {
  const Json* v = lookup(key, false);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    QV_EXPECT(key, v, "a boolean");
    return std::nullopt;
  }
  return v->get<bool>();
}
bool Args::req_bool(const char* key) {
  if (!lookup(key, true)) return false;
  return opt_bool(key).value_or(false);
}
std::optional<int64_t> Args::opt_i64(const char* key) {
  const Json* v = lookup(key, false);
  if (!v) return std::nullopt;
  auto r = json::as_i64(*v);
  if (!r) QV_EXPECT(key, v, "i64");
  return r;
}
std::optional<uint64_t> Args::opt_u64(const char* key) {
  const Json* v = lookup(key, false);
  if (!v) return std::nullopt;
  auto r = json::as_u64(*v);
  if (!r) QV_EXPECT(key, v, "u64");
  return r;
}
std::optional<uint32_t> Args::opt_u32(const char* key) {
  const Json* v = lookup(key, false);
  if (!v) return std::nullopt;
  auto r = json::as_u64(*v);
  if (!r || *r > std::numeric_limits<uint32_t>::max()) {
    QV_EXPECT(key, v, "u32");
    return std::nullopt;
  }
  return static_cast<uint32_t>(*r);
}
std::optional<Json> Args::opt_value(const char* key) {
  const Json* v = lookup(key, false);
  if (!v) return std::nullopt;
  return *v;
}
Json Args::req_value(const char* key) {
  const Json* v = lookup(key, true);
  return v ? *v : Json();
}
std::optional<std::vector<std::string>> Args::opt_string_list(const char* key) {
  const Json* v = lookup(key, false);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    QV_EXPECT(key, v, "a sequence");
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) {
      QV_EXPECT(key, (&e), "a string");
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

void Registry::add(const char* name, Body b) { entries.push_back(Entry{name, std::move(b), nullptr}); }
void Registry::add_inline(const char* name, InlineBody b) { entries.push_back(Entry{name, nullptr, std::move(b)}); }

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace quorvel::commands
