// Strict JSON decoding and compact writing shared by the commands, the server records and the log.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "error.h"

namespace quorvel {

// Page-facing values keep their declared key order.
using Json = nlohmann::ordered_json;
// Server bodies and stored maps use byte-ordered keys.
using SortedJson = nlohmann::json;

namespace json {

// Compact text; invalid UTF-8 is replaced instead of throwing.
std::string dump(const Json& j);
std::string dump(const SortedJson& j);

// A parsed document plus the JSON pointers of every object that held a key twice, with those keys.
struct StrictDoc {
  Json value;
  // "<object pointer>\n<key>" entries
  std::set<std::string> duplicates;
};

// Deepest nesting of arrays and objects parse_strict accepts; real documents stay far below it, and
// the bound keeps the parse and every later copy of the value cheap and off the end of the stack.
inline constexpr size_t kMaxDepth = 128;

// Parses text strictly: no BOM, no trailing data, valid UTF-8, at most kMaxDepth levels; records
// duplicated keys. The error text is the parser's description.
Result<StrictDoc> parse_strict(std::string_view text);

// A root object whose members are payloads of their own, as a call's {"cmd": ..., "args": {...}}:
// the root is no level of its members, and a member nested deeper than kMaxDepth is left out and
// named while the others are still read, so the caller can answer by them.
struct EnvelopeDoc {
  StrictDoc doc;
  std::optional<std::string> refused_member;  // the first member left out
  std::string refusal;                        // why it was left out
};
// Fails as parse_strict does for text that is not one well-formed document.
Result<EnvelopeDoc> parse_envelope(std::string_view text);

// Decoder over one object of a StrictDoc. Declared keys given twice, wrong types and missing
// required keys are refused with a text naming the key; undeclared keys are ignored; null counts
// as absent for optional keys.
class ObjectReader {
 public:
  // `pointer` is the JSON pointer of `obj` inside the document ("" for the root).
  ObjectReader(const Json& obj, const std::set<std::string>* duplicates, std::string pointer = "");
  static Result<ObjectReader> root(const StrictDoc& doc);

  bool ok() const { return !error_; }
  const std::optional<std::string>& error() const { return error_; }

  std::optional<std::string> req_string(const char* key);
  std::optional<std::string> opt_string(const char* key);
  std::optional<int64_t> req_i64(const char* key);
  std::optional<int64_t> opt_i64(const char* key);
  std::optional<uint64_t> opt_u64(const char* key);
  std::optional<double> req_f64(const char* key);
  std::optional<double> opt_f64(const char* key);
  std::optional<bool> req_bool(const char* key);
  std::optional<bool> opt_bool(const char* key);
  // Any JSON value (no duplicate checks inside).
  std::optional<Json> req_any(const char* key);
  std::optional<Json> opt_any(const char* key);
  // Nested object / array of objects readers.
  std::optional<ObjectReader> req_object(const char* key);
  std::optional<ObjectReader> opt_object(const char* key);
  // Returns element readers; fails when an element is not an object.
  std::optional<std::vector<ObjectReader>> req_object_array(const char* key);
  std::optional<std::vector<ObjectReader>> opt_object_array(const char* key);
  std::optional<std::vector<std::string>> opt_string_array(const char* key);
  std::optional<std::vector<std::string>> req_string_array(const char* key);

  bool has(const char* key) const;  // present and not null
  const Json& raw() const { return *obj_; }
  void set_error(std::string e) {
    if (!error_) error_ = std::move(e);
  }

 private:
  const Json* find(const char* key, bool required);
  bool duplicated(const char* key) const;
  const Json* obj_;
  const std::set<std::string>* dups_;
  std::string pointer_;
  std::optional<std::string> error_;
};

// The duplicate entries below `prefix` (a JSON pointer), re-rooted at it.
std::set<std::string> sub_duplicates(const std::set<std::string>& dups, const std::string& prefix);

// Exact integer checks: rejects 2.0 and 1e2, and unsigned values above INT64_MAX.
bool is_i64(const Json& v);
std::optional<int64_t> as_i64(const Json& v);
std::optional<uint64_t> as_u64(const Json& v);

}  // namespace json
}  // namespace quorvel
