// Strict JSON decoding and compact writing shared by the commands, the server records and the log.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// One typed reader of a JSON object, for the server's records and the commands' arguments alike.
// Declared keys given twice (where checked), wrong types and missing required keys are refused
// with a text naming the key; undeclared keys are ignored; null counts as absent for optional
// keys. The first refusal stays; every later read then gives nothing.
//
// Two wordings of a refusal:
// - a record's (a server answer, a stored document): "missing field `k`", "duplicate field `k`",
//   "invalid type: an integer, expected a string for `k`";
// - a command's arguments, as the command bridge answers the page: "command {cmd} missing required
//   key {k}", and "invalid args `{k}` for command `{cmd}`: {reason}" for everything else, with
//   reasons such as "invalid type: integer `5`, expected a string".
class ObjectReader {
 public:
  // A record. `pointer` is the JSON pointer of `obj` inside the document ("" for the root); a key
  // sent twice is refused when `duplicates` is given.
  ObjectReader(const Json& obj, const std::set<std::string>* duplicates, std::string pointer = "");
  static Result<ObjectReader> root(const StrictDoc& doc);
  // The arguments of command `cmd`, with the keys sent twice rooted at them. A key sent twice is
  // taken as its last value unless refuse_repeated_keys() was called.
  static ObjectReader command_args(std::string cmd, const Json& args,
                                   const std::set<std::string>* duplicates = nullptr);

  bool ok() const { return !error_; }
  const std::optional<std::string>& error() const { return error_; }
  // From here on a key sent twice is refused where it is read.
  void refuse_repeated_keys() { check_repeats_ = true; }
  // Refuses because of `key`. A command's reader frames `reason` with the key and the command; a
  // record's takes it as it is, as record reasons name their key themselves.
  void refuse(const char* key, std::string reason);

  std::optional<std::string> req_string(const char* key);
  std::optional<std::string> opt_string(const char* key);
  std::optional<int64_t> req_i64(const char* key);
  std::optional<int64_t> opt_i64(const char* key);
  std::optional<uint64_t> req_u64(const char* key);
  std::optional<uint64_t> opt_u64(const char* key);
  std::optional<uint32_t> opt_u32(const char* key);
  std::optional<double> req_f64(const char* key);
  std::optional<double> opt_f64(const char* key);
  std::optional<bool> req_bool(const char* key);
  std::optional<bool> opt_bool(const char* key);
  // Any JSON value (no duplicate checks inside).
  std::optional<Json> req_any(const char* key);
  std::optional<Json> opt_any(const char* key);
  // Nested object / array of objects readers; they read as records.
  std::optional<ObjectReader> req_object(const char* key);
  std::optional<ObjectReader> opt_object(const char* key);
  // Returns element readers; fails when an element is not an object.
  std::optional<std::vector<ObjectReader>> req_object_array(const char* key);
  std::optional<std::vector<ObjectReader>> opt_object_array(const char* key);
  std::optional<std::vector<std::string>> opt_string_array(const char* key);
  std::optional<std::vector<std::string>> req_string_array(const char* key);

  bool has(const char* key) const;  // present and not null
  const Json& raw() const { return *obj_; }
  // The keys sent twice that this reader was given (see StrictDoc), or null when unknown.
  const std::set<std::string>* duplicates() const { return dups_; }

 private:
  enum class Expect { String, Boolean, I64, U64, U32, F64, Array, Object };
  const Json* find(const char* key, bool required);
  bool duplicated(const char* key) const;
  void refuse_type(const char* key, const Json& v, Expect what, bool element = false);
  template <class T, class Convert>
  std::optional<T> read(const char* key, bool required, Expect what, Convert convert);
  template <class T, class Convert>
  std::optional<std::vector<T>> read_array(const char* key, bool required, Expect element, Convert convert);
  std::optional<ObjectReader> object(const char* key, bool required);
  std::optional<std::vector<ObjectReader>> object_array(const char* key, bool required);

  const Json* obj_;
  const std::set<std::string>* dups_;
  std::string pointer_;
  std::optional<std::string> cmd_;  // set for a command's arguments
  bool check_repeats_ = true;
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
