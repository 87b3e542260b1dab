/*
 * Turns the page's JSON into a SettingsUpdate and gives Settings its defaults and its page object,
 * all driven by the field table kFields through for_each_field. decode_update picks the array or
 * the object form. Each field's value then passes through read_field, which chooses the read
 * overload by the field's kind and stores the result in the update's optional slot. The first
 * refusal stops decoding, and its text, worded as "invalid type/value ..., expected ...", becomes
 * the error.
 */
#include "settings.h"

#include <fmt/format.h>

namespace quorvel::settings {
namespace {

// How a refused value is named, after the usual "invalid type: <what>, expected <type>" wording.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    // Floats and strings go through dump, so a string shows quoted: the input "7" gives string
    // "7".
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json::dump(v));
    case Json::value_t::string: return fmt::format("string {}", json::dump(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

using Err = tl::unexpected<std::string>;

// Each kind's decoding of a value that is not null.
tl::expected<std::string, std::string> read(const Json& v, const Field<std::string>&) {
  if (!v.is_string()) return Err(fmt::format("invalid type: {}, expected a string", unexpected(v)));
  return v.get<std::string>();
}

tl::expected<bool, std::string> read(const Json& v, const Field<bool>&) {
  if (!v.is_boolean()) return Err(fmt::format("invalid type: {}, expected a boolean", unexpected(v)));
  return v.get<bool>();
}

tl::expected<uint32_t, std::string> read(const Json& v, const Field<uint32_t>&) {
  // Non-negative integers may arrive as unsigned; 4294967295 passes and 4294967296 is refused as a
  // value.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= 0xFFFFFFFFu) return uint32_t(u);
    return Err(fmt::format("invalid value: integer `{}`, expected u32", u));
  }
  // For signed integers, -1 is refused as a value rather than a type; a float such as 2.5 reaches
  // neither branch and is refused as a type.
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0 && i <= 0xFFFFFFFFll) return uint32_t(i);
    return Err(fmt::format("invalid value: integer `{}`, expected u32", i));
  }
  return Err(fmt::format("invalid type: {}, expected u32", unexpected(v)));
}

// Decodes `v` into the field's slot of `u`; null leaves it absent. The refusal text, if any.
template <class T>
std::optional<std::string> read_field(SettingsUpdate& u, const Field<T>& f, const Json& v) {
  std::optional<T>& slot = u.*f.update;
  // Null clears the slot, so the field stays absent instead of being set.
  if (v.is_null()) {
    slot.reset();
    return std::nullopt;
  }
  auto r = read(v, f);
  if (!r) return r.error();
  slot = std::move(*r);
  return std::nullopt;
}

}  // namespace

Settings::Settings() {
  // String fallbacks are const char* and convert to std::string on assignment.
  for_each_field([this](const auto& f) { this->*f.value = f.fallback; });
}

Json Settings::to_json() const {
  Json j = Json::object();
  for_each_field([&](const auto& f) { j[f.page_key] = this->*f.value; });
  return j;
}

tl::expected<SettingsUpdate, std::string> decode_update(const Json& v, const std::set<std::string>* duplicates,
                                                        const std::string& pointer) {
  SettingsUpdate u;
  std::optional<std::string> refusal;  // the first one ends the decoding
  auto read_into = [&](const auto& f, const Json& value) {
    // Once a refusal is set, later fields are skipped, so the first error is the one reported.
    if (!refusal) refusal = read_field(u, f, value);
  };
  if (v.is_array()) {
    if (v.size() != kFieldCount)
      return Err(
          fmt::format("invalid length {}, expected struct SettingsUpdate with {} elements", v.size(), kFieldCount));
    size_t i = 0;
    // Element i goes to the i-th field of kFields, so the array order must follow the table.
    for_each_field([&](const auto& f) { read_into(f, v[i++]); });
    if (refusal) return Err(*refusal);
    return u;
  }
  if (!v.is_object()) return Err(fmt::format("invalid type: {}, expected struct SettingsUpdate", unexpected(v)));
  // Duplicates are checked before any value is read, so a repeated key is refused even when an
  // earlier key would fail its type check.
  for_each_field([&](const auto& f) {
    if (!refusal && duplicates && duplicates->count(pointer + "\n" + f.page_key))
      refusal = fmt::format("duplicate field `{}`", f.page_key);
  });
  // Fields are decoded in the order the keys appear, as a streaming reader would.
  for (auto it = v.begin(); it != v.end() && !refusal; ++it)
    for_each_field([&](const auto& f) {
      // Keys that match no field are ignored.
      if (it.key() == f.page_key) read_into(f, it.value());
    });
  if (refusal) return Err(*refusal);
  return u;
}

}  // namespace quorvel::settings
