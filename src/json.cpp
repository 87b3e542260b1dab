/*
 * Parses JSON text into an ordered DOM through a SAX handler that enforces a depth limit and
 * records every repeated object key as a "<pointer>\n<key>" entry, and reads typed fields out of
 * the result. parse_strict and parse_envelope both drive StrictSax through run_strict and differ
 * only in how depth is counted for the root's members. ObjectReader then walks the DOM and checks
 * a key against the entries by joining its own pointer with the key. Nested readers extend that
 * pointer with the same token escaping the parser used, so both sides must build pointers alike.
 * Each reader keeps its first refusal and gives nothing afterwards.
 */
#include "json.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace quorvel::json {

// Indent -1 gives one compact line. The replace handler writes invalid UTF-8 as the replacement
// character instead of throwing.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }
std::string dump(const SortedJson& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

namespace {

// Whether a duplicate entry lies in the node at `prefix` (a JSON pointer) or below it.
bool in_node(const std::string& entry, const std::string& prefix) {
  // The character after the prefix must be a boundary: with "/a", "/a\nk" and "/a/b\nk" match but
  // "/ab\nk" does not. An empty prefix matches every entry.
  if (entry.compare(0, prefix.size(), prefix) != 0) return false;
  const char next = entry.size() > prefix.size() ? entry[prefix.size()] : '\0';
  return next == '/' || next == '\n';
}

// Turns a key into a pointer token: "~" becomes "~0" and "/" becomes "~1", so "a/b" gives "a~1b".
// Each character is mapped once, so the "~" it writes is never escaped again.
std::string escape_pointer_token(const std::string& k) {
  std::string out;
  for (char c : k) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Builds an ordered DOM and notes every object key that appears twice. Each open node keeps only
// its own step from its parent; a node's full pointer is put together only when it holds a duplicate.
// For an envelope, the root object's members are counted from their own start, and one nested too
// deep is skipped to its end instead of ending the parse.
class StrictSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictSax(StrictDoc& doc, bool envelope) : doc_(doc), envelope_(envelope) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  // JSON text yields no binary values. A false return would end the parse as "invalid JSON", since
  // no error text is set.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  // A key already in `seen` marks the object repeated. Its pointer is built on the first repeat
  // only, and the set keeps one entry per key however often the key recurs. Keys inside a refused
  // member count for nothing.
  bool key(string_t& k) {
    if (skipping_) return true;
    Frame& f = frames_.back();
    f.key = k;
    f.repeated = !f.seen.insert(k).second;
    if (f.repeated) {
      if (!f.pointer) f.pointer = pointer_of_top();
      doc_.duplicates.insert(*f.pointer + "\n" + k);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }
  const std::string& error() const { return error_; }
  const std::optional<std::string>& refused_member() const { return refused_member_; }
  const std::string& refusal() const { return refusal_; }

 private:
  // `node` points into the parent's container, which does not move while this frame is open
  // because only the top frame's container grows.
  struct Frame {
    Json* node;
    std::string step;  // escaped key or index inside the parent; empty for the root
    std::string key;   // the object's current key
    bool repeated = false;
    std::set<std::string> seen;
    std::optional<std::string> pointer;  // filled once the object holds a duplicate
  };
  // Counts the frames already open. A plain parse fails on the 129th level, while an envelope
  // allows one more frame for the root, so a member may itself be 128 levels deep.
  bool open(Json v) {
    if (skipping_) {
      ++skipping_;
      return true;
    }
    if (frames_.size() >= (envelope_ ? kMaxDepth + 1 : kMaxDepth)) {
      std::string why = fmt::format("JSON nested deeper than {} levels", kMaxDepth);
      // Outside an envelope, or under a root array, the depth error ends the whole parse.
      if (!envelope_ || !frames_.front().node->is_object()) {
        error_ = std::move(why);
        return false;
      }
      // The whole member goes: its open levels, this one included, are skipped to their end.
      Frame& root = frames_.front();
      if (!refused_member_) {
        refused_member_ = root.key;
        refusal_ = std::move(why);
      }
      // Drops the member and the duplicate entries inside it, e.g. "/args/0\nk" under "/args". The
      // root's own entries stay.
      root.node->erase(root.key);
      const std::string member = "/" + escape_pointer_token(root.key);
      std::erase_if(doc_.duplicates, [&](const std::string& d) { return in_node(d, member); });
      // The open levels above the root number size() - 1, plus the one opening now. So size() ends
      // must pass before the root's own end pops it.
      skipping_ = frames_.size();
      frames_.resize(1);
      return true;
    }
    std::string step;  // before place(): an array's index is its size now
    if (!frames_.empty()) {
      const Frame& f = frames_.back();
      // The root frame keeps an empty step, which pointer_of_top skips.
      step = f.node->is_object() ? escape_pointer_token(f.key) : std::to_string(f.node->size());
    }
    Json* j = place(std::move(v));
    frames_.push_back(Frame{j, std::move(step), {}, false, {}, std::nullopt});
    return true;
  }
  // An object reached by key "a" then index 1 gives "/a/1"; the root's pointer is "".
  std::string pointer_of_top() const {
    std::string p;
    for (size_t i = 1; i < frames_.size(); ++i) p += "/" + frames_[i].step;
    return p;
  }
  // The first value becomes the document itself. The returned address lets a container become the
  // next frame.
  Json* place(Json v) {
    if (frames_.empty()) {
      doc_.value = std::move(v);
      return &doc_.value;
    }
    Frame& f = frames_.back();
    if (f.node->is_object()) {
      auto& obj = f.node->get_ref<Json::object_t&>();
      if (f.repeated) {  // last value wins, as in the lenient parser
        // operator[] finds the existing entry, so {"k":1,"j":3,"k":2} gives {"k":2,"j":3}.
        Json& slot = (*f.node)[f.key];
        slot = std::move(v);
        return &slot;
      }
      // A new key: appended without the ordered map's linear search.
      obj.emplace_back(f.key, std::move(v));
      // Relies on `seen` having shown the key is new; a known key appended here would appear
      // twice.
      return &obj.back().second;
    }
    f.node->push_back(std::move(v));
    return &f.node->back();
  }
  bool put(Json v) {
    if (!skipping_) place(std::move(v));
    return true;
  }
  // While skipping, each end closes one level of the refused member; at zero, ends pop frames
  // again.
  bool close() {
    if (skipping_) --skipping_;
    else frames_.pop_back();
    return true;
  }
  StrictDoc& doc_;
  const bool envelope_;
  std::vector<Frame> frames_;
  size_t skipping_ = 0;  // open levels of a refused member
  std::optional<std::string> refused_member_;
  std::string refusal_;
  std::string error_;
};

// Record wording. The parser stores non-negative integers as unsigned, so both integer kinds read
// alike.
const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating-point number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unexpected value";
  }
}

// How a command's refusal names a value: "integer `5`", "string \"x\"", "map".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", dump(v));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", dump(v));
    case Json::value_t::string: return fmt::format("string {}", dump(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Refuses a leading UTF-8 byte-order mark, then parses with strict set, so text after the document
// fails. An exception from the parse becomes invalid input. A false return takes the handler's
// message, or "invalid JSON" when none was set.
VoidResult run_strict(std::string_view text, StrictSax& sax) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    return fail(AppError::invalid_input("a byte-order mark is not allowed before JSON"));
  bool ok = false;
  try {
    ok =
        nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(AppError::invalid_input(e.what()));
  }
  if (!ok) return fail(AppError::invalid_input(sax.error().empty() ? "invalid JSON" : sax.error()));
  return {};
}

}  // namespace

// Every member of the root counts toward the depth here, so one deep member fails the whole
// document.
Result<StrictDoc> parse_strict(std::string_view text) {
  StrictDoc doc;
  StrictSax sax(doc, false);
  if (auto r = run_strict(text, sax); !r) return fail(r.error());
  return doc;
}

// On success, a refused member is already gone from out.doc.value and from out.doc.duplicates.
Result<EnvelopeDoc> parse_envelope(std::string_view text) {
  EnvelopeDoc out;
  StrictSax sax(out.doc, true);
  if (auto r = run_strict(text, sax); !r) return fail(r.error());
  out.refused_member = sax.refused_member();
  out.refusal = sax.refusal();
  return out;
}

// Strips the prefix so that a reader rooted at that node finds the entries with pointer "". For
// example, {"/args\nk", "/args/x\nj", "/other\nk"} with "/args" gives {"\nk", "/x\nj"}.
std::set<std::string> sub_duplicates(const std::set<std::string>& dups, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& d : dups)
    if (in_node(d, prefix)) out.insert(d.substr(prefix.size()));
  return out;
}

// is_number_integer holds for both signed and unsigned storage, so floats such as 2.0 or 1e2 fail.
// Unsigned values pass only up to INT64_MAX, so 9223372036854775808 fails.
bool is_i64(const Json& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned())
    return v.get<Json::number_unsigned_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return true;
}

std::optional<int64_t> as_i64(const Json& v) {
  if (!is_i64(v)) return std::nullopt;
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<Json::number_unsigned_t>());
  return v.get<Json::number_integer_t>();
}

std::optional<uint64_t> as_u64(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<Json::number_unsigned_t>();
  auto i = v.get<Json::number_integer_t>();
  if (i < 0) return std::nullopt;
  return static_cast<uint64_t>(i);
}

// A non-object is refused at once, e.g. "invalid type: an array, expected an object", so every
// read then gives nothing.
ObjectReader::ObjectReader(const Json& obj, const std::set<std::string>* duplicates, std::string pointer)
    : obj_(&obj), dups_(duplicates), pointer_(std::move(pointer)) {
  if (!obj.is_object()) error_ = fmt::format("invalid type: {}, expected an object", type_name(obj));
}

Result<ObjectReader> ObjectReader::root(const StrictDoc& doc) {
  ObjectReader r(doc.value, &doc.duplicates, "");
  if (!r.ok()) return fail(AppError::invalid_input(*r.error()));
  return r;
}

ObjectReader ObjectReader::command_args(std::string cmd, const Json& args, const std::set<std::string>* duplicates) {
  ObjectReader r(args, duplicates);
  r.error_.reset();  // arguments that are no object hold no key: a required one is then missing
  r.cmd_ = std::move(cmd);
  r.check_repeats_ = false;
  return r;
}

void ObjectReader::refuse(const char* key, std::string reason) {
  // The first refusal stays; later ones are dropped.
  if (error_) return;
  error_ = cmd_ ? fmt::format("invalid args `{}` for command `{}`: {}", key, *cmd_, reason) : std::move(reason);
}

void ObjectReader::refuse_type(const char* key, const Json& v, Expect what, bool element) {
  // By Expect, in each wording.
  static constexpr const char* kRecordTerms[] = {
      "a string", "a boolean", "a 64-bit integer", "an unsigned integer", "an unsigned 32-bit integer",
      "a number", "an array",  "an object"};
  static constexpr const char* kCommandTerms[] = {"a string", "a boolean", "i64",        "u64",
                                                  "u32",      "f64",       "a sequence", "a map"};
  // Expect's order indexes both tables, so I64 gives "a 64-bit integer" or "i64". An array
  // element's record text reads "in `k`" instead of "for `k`".
  const auto i = static_cast<size_t>(what);
  if (cmd_) return refuse(key, fmt::format("invalid type: {}, expected {}", describe(v), kCommandTerms[i]));
  refuse(key, fmt::format("invalid type: {}, expected {} {} `{}`", type_name(v), kRecordTerms[i],
                          element ? "in" : "for", key));
}

// A reader at "/a" reading "k" looks for "/a\nk". The check is off for commands until
// refuse_repeated_keys() is called, and off when no set was given.
bool ObjectReader::duplicated(const char* key) const {
  return check_repeats_ && dups_ && dups_->count(pointer_ + "\n" + key) > 0;
}

bool ObjectReader::has(const char* key) const {
  if (!obj_->is_object()) return false;
  auto it = obj_->find(key);
  return it != obj_->end() && !it->is_null();
}

// The duplicate check comes before presence, so a repeated key is refused even though a value is
// there. Absent and null both count as missing, which is an error only when the key is required.
const Json* ObjectReader::find(const char* key, bool required) {
  if (error_) return nullptr;
  if (duplicated(key)) {
    refuse(key, fmt::format("duplicate field `{}`", key));
    return nullptr;
  }
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) {
    if (required)
      error_ =
          cmd_ ? fmt::format("command {} missing required key {}", *cmd_, key) : fmt::format("missing field `{}`", key);
    return nullptr;
  }
  return &*it;
}

template <class T, class Convert>
std::optional<T> ObjectReader::read(const char* key, bool required, Expect what, Convert convert) {
  const Json* v = find(key, required);
  if (!v) return std::nullopt;
  std::optional<T> out = convert(*v);
  if (!out) refuse_type(key, *v, what);
  return out;
}

template <class T, class Convert>
std::optional<std::vector<T>> ObjectReader::read_array(const char* key, bool required, Expect element,
                                                       Convert convert) {
  const Json* v = find(key, required);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    refuse_type(key, *v, Expect::Array);
    return std::nullopt;
  }
  std::vector<T> out;
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    std::optional<T> e = convert((*v)[i], i);
    if (!e) {
      refuse_type(key, (*v)[i], element, true);
      return std::nullopt;
    }
    out.push_back(std::move(*e));
  }
  return out;
}

std::optional<ObjectReader> ObjectReader::object(const char* key, bool required) {
  // The nested reader shares the duplicate set and reads as a record. Key "a/b" under the root
  // gives pointer "/a~1b".
  return read<ObjectReader>(key, required, Expect::Object, [&](const Json& v) -> std::optional<ObjectReader> {
    if (!v.is_object()) return std::nullopt;
    return ObjectReader(v, dups_, pointer_ + "/" + escape_pointer_token(key));
  });
}

std::optional<std::vector<ObjectReader>> ObjectReader::object_array(const char* key, bool required) {
  // Element readers get this base plus their index, e.g. "/items/0".
  const std::string base = pointer_ + "/" + escape_pointer_token(key) + "/";
  return read_array<ObjectReader>(key, required, Expect::Object,
                                  [&](const Json& e, size_t i) -> std::optional<ObjectReader> {
                                    if (!e.is_object()) return std::nullopt;
                                    return ObjectReader(e, dups_, base + std::to_string(i));
                                  });
}

namespace {
std::optional<std::string> as_string(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}
// Values above 4294967295 fail, as do negatives through as_u64.
std::optional<uint32_t> as_u32(const Json& v) {
  auto u = as_u64(v);
  if (!u || *u > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*u);
}
std::optional<double> as_f64(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}
std::optional<Json> as_any(const Json& v) { return v; }
std::optional<std::string> as_string_element(const Json& v, size_t) { return as_string(v); }
}  // namespace

std::optional<std::string> ObjectReader::req_string(const char* key) {
  return read<std::string>(key, true, Expect::String, as_string);
}
std::optional<std::string> ObjectReader::opt_string(const char* key) {
  return read<std::string>(key, false, Expect::String, as_string);
}
std::optional<int64_t> ObjectReader::req_i64(const char* key) { return read<int64_t>(key, true, Expect::I64, as_i64); }
std::optional<int64_t> ObjectReader::opt_i64(const char* key) { return read<int64_t>(key, false, Expect::I64, as_i64); }
std::optional<uint64_t> ObjectReader::req_u64(const char* key) {
  return read<uint64_t>(key, true, Expect::U64, as_u64);
}
std::optional<uint64_t> ObjectReader::opt_u64(const char* key) {
  return read<uint64_t>(key, false, Expect::U64, as_u64);
}
std::optional<uint32_t> ObjectReader::opt_u32(const char* key) {
  return read<uint32_t>(key, false, Expect::U32, as_u32);
}
std::optional<double> ObjectReader::req_f64(const char* key) { return read<double>(key, true, Expect::F64, as_f64); }
std::optional<double> ObjectReader::opt_f64(const char* key) { return read<double>(key, false, Expect::F64, as_f64); }
std::optional<bool> ObjectReader::req_bool(const char* key) { return read<bool>(key, true, Expect::Boolean, as_bool); }
std::optional<bool> ObjectReader::opt_bool(const char* key) { return read<bool>(key, false, Expect::Boolean, as_bool); }
// as_any never fails, so these fail only on a missing, null or repeated key.
std::optional<Json> ObjectReader::req_any(const char* key) { return read<Json>(key, true, Expect::Object, as_any); }
std::optional<Json> ObjectReader::opt_any(const char* key) { return read<Json>(key, false, Expect::Object, as_any); }

std::optional<ObjectReader> ObjectReader::req_object(const char* key) { return object(key, true); }
std::optional<ObjectReader> ObjectReader::opt_object(const char* key) { return object(key, false); }
std::optional<std::vector<ObjectReader>> ObjectReader::req_object_array(const char* key) {
  return object_array(key, true);
}
std::optional<std::vector<ObjectReader>> ObjectReader::opt_object_array(const char* key) {
  return object_array(key, false);
}
std::optional<std::vector<std::string>> ObjectReader::opt_string_array(const char* key) {
  return read_array<std::string>(key, false, Expect::String, as_string_element);
}
std::optional<std::vector<std::string>> ObjectReader::req_string_array(const char* key) {
  return read_array<std::string>(key, true, Expect::String, as_string_element);
}

}  // namespace quorvel::json
