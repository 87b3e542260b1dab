/*
 * Checks the strict parser and ObjectReader with GoogleTest. The tests cover which documents and
 * fields are refused and with what exact text, how repeated keys are tracked by pointer, how the
 * depth limit applies to plain parses and envelopes, and how the compact writers order keys and
 * replace bad bytes. decode reads one fixed record shape, so each case differs only in its text.
 */
#include "json.h"

#include <gtest/gtest.h>

namespace quorvel::json {
namespace {

struct Rec {
  std::optional<std::string> name;
  std::optional<int64_t> count;
  std::optional<std::string> note;
};

// Reads {"name": string (required), "count": i64 (required), "note": string (optional)}.
std::optional<std::string> decode(const std::string& text, Rec* out = nullptr) {
  auto doc = parse_strict(text);
  if (!doc) return doc.error().text();
  auto r = ObjectReader::root(*doc);
  if (!r) return r.error().text();
  Rec rec;
  rec.name = r->req_string("name");
  rec.count = r->req_i64("count");
  rec.note = r->opt_string("note");
  // All three fields are read before ok() is checked. Since only the first refusal stays, the
  // expected text is that of the first failing field in name, count, note order.
  if (!r->ok()) return *r->error();
  if (out) *out = rec;
  return std::nullopt;
}

TEST(StrictJson, DecodingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // The parser stores 1 as unsigned and 2.0 or 1e2 as float. So the count cases show both ways
  // is_i64 refuses: a floating form, and an unsigned value one above INT64_MAX.
  const Case cases[] = {
      {R"({"name":"a","count":1})", nullptr},
      {R"({"name":"a","count":1,"extra":[1,2],"extra":3})", nullptr},  // undeclared keys, even twice
      {R"({"name":"a","count":1,"note":null})", nullptr},              // null = absent for optional
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name`"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":null,"count":1})", "missing field `name`"},
      {R"({"name":"a","count":"1"})", "invalid type: a string, expected a 64-bit integer for `count`"},
      {R"({"name":"a","count":2.0})", "invalid type: a floating-point number, expected a 64-bit integer for `count`"},
      {R"({"name":"a","count":1e2})", "invalid type: a floating-point number, expected a 64-bit integer for `count`"},
      {R"({"name":"a","count":9223372036854775808})",
       "invalid type: an integer, expected a 64-bit integer for `count`"},
      {R"({"name":"a","count":1,"note":5})", "invalid type: an integer, expected a string for `note`"},
      {R"([1])", "invalid type: an array, expected an object"},
  };
  for (const auto& c : cases) {
    auto e = decode(c.text);
    if (c.error) {
      ASSERT_TRUE(e.has_value()) << c.text;
      EXPECT_EQ(*e, c.error) << c.text;
    } else {
      EXPECT_FALSE(e.has_value()) << c.text << ": " << e.value_or("");
    }
  }
}

TEST(CommandArgs, ExtractionRefusals) {
  // Lenient parse and no duplicate set, so only types and presence are checked here.
  Json args = Json::parse(R"({"title":"x","n":5,"flag":null,"list":["a",1]})");
  {
    auto a = ObjectReader::command_args("recording_start", args);
    EXPECT_EQ(a.opt_string("title"), "x");
    EXPECT_EQ(a.opt_bool("flag"), std::nullopt);  // null is absent
    EXPECT_EQ(a.opt_string("missing"), std::nullopt);
    EXPECT_TRUE(a.ok());
  }
  {
    auto a = ObjectReader::command_args("recording_get", args);
    a.req_string("id");
    EXPECT_EQ(a.error(), "command recording_get missing required key id");
  }
  {
    auto a = ObjectReader::command_args("recording_start", args);
    a.opt_string("n");
    EXPECT_EQ(a.error(),
              "invalid args `n` for command `recording_start`: invalid type: integer `5`, expected a string");
  }
  {
    auto a = ObjectReader::command_args("x", args);
    // "a" passes but element 1 is an integer, so the whole array is refused.
    a.opt_string_array("list");
    EXPECT_FALSE(a.ok());
  }
  {
    // -1 is stored signed and fails as_u64; "big" is never read.
    Json neg = Json::parse(R"({"t":-1,"big":4294967296})");
    auto a = ObjectReader::command_args("x", neg);
    EXPECT_EQ(a.opt_u32("t"), std::nullopt);
    EXPECT_FALSE(a.ok());
  }
  {
    // A key sent twice counts with its last value until the command refuses repeated keys.
    auto doc = parse_strict(R"({"id":"a","id":"b"})");
    // parse_strict kept the last "id" and recorded "\nid", which this reader, rooted at the
    // document, finds once repeats are refused.
    auto a = ObjectReader::command_args("recording_get", doc->value, &doc->duplicates);
    EXPECT_EQ(a.req_string("id"), "b");
    a.refuse_repeated_keys();
    EXPECT_EQ(a.req_string("id"), std::nullopt);
    EXPECT_EQ(a.error(), "invalid args `id` for command `recording_get`: duplicate field `id`");
  }
}

TEST(StrictJson, RefusesBadDocuments) {
  // In order: a byte-order mark, trailing data, an invalid UTF-8 byte, a float beyond double's
  // range, empty text and a trailing comma.
  for (const char* t : {"\xEF\xBB\xBF{}", "{} x", "{\"a\":\"\xff\"}", "{\"a\":1e400}", "", "{\"a\":1,}"})
    EXPECT_FALSE(parse_strict(t).has_value()) << t;
}

TEST(StrictJson, DuplicatesAreTrackedPerObject) {
  // Only "/a\nk" is recorded: the root's "k" and b's "k" each appear once in their own objects.
  auto doc = parse_strict(R"({"a":{"k":1,"k":2},"b":{"k":1},"k":0})");
  ASSERT_TRUE(doc);
  auto r = ObjectReader::root(*doc);
  EXPECT_EQ(r->req_i64("k"), 0);
  auto b = r->req_object("b");
  EXPECT_EQ(b->req_i64("k"), 1);
  EXPECT_TRUE(b->ok());
  auto a = r->req_object("a");
  a->req_i64("k");
  EXPECT_EQ(a->error(), "duplicate field `k`");
}

TEST(StrictJson, RefusesNestingBeyondTheLimitAtLinearCost) {
  // depth - 1 openers around a one-level `inner` give `depth` levels, so nested(128, "[", "]") is
  // 128 arrays.
  auto nested = [](size_t depth, const char* open, const char* close, const char* inner = "[]") {
    std::string s;
    for (size_t i = 1; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 1; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(parse_strict(nested(kMaxDepth, "[", "]")));
  auto deepest = parse_strict(nested(kMaxDepth, "{\"a\":", "}", R"({"k":1,"k":2})"));
  ASSERT_TRUE(deepest);
  ASSERT_EQ(deepest->duplicates.size(), 1u);
  // 127 wrappers give a 254-character pointer; with "\nk" the entry is 256 long.
  EXPECT_EQ(deepest->duplicates.begin()->size(), (kMaxDepth - 1) * 2 + 2);  // "/a" per level, "\nk"
  // 10,000 and 100,000 levels: once these took gigabytes and overflowed the stack on copy.
  for (size_t depth : {kMaxDepth + 1, size_t{10000}, size_t{100000}}) {
    // The third shape hangs the deep array under a member, which a plain parse still counts from
    // the root.
    for (const auto& text : {nested(depth, "[", "]"), nested(depth, "{\"a\":", "}"),
                             "{\"id\":\"r\",\"consent\":" + nested(depth, "[", "]") + "}"}) {
      auto doc = parse_strict(text);
      ASSERT_FALSE(doc) << depth;
      EXPECT_EQ(doc.error().text(), "JSON nested deeper than 128 levels");
    }
  }
}

TEST(StrictJson, EnvelopeMembersCountTheirDepthFromThemselves) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Arguments at the limit, one level below the envelope.
  const std::string deepest = R"({"cmd":"x","args":)" + nested(kMaxDepth) + "}";
  // The root plus 128 array levels makes 129: one too many for a plain parse, and exactly the
  // envelope's limit.
  EXPECT_FALSE(parse_strict(deepest));
  auto fits = parse_envelope(deepest);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_FALSE(fits->refused_member);
  EXPECT_EQ(fits->doc.value["args"].size(), 1u);

  // One level more, however deep: that member alone is left out; the others before and after it stay.
  for (size_t depth : {kMaxDepth + 1, size_t{100000}}) {
    // Inside "args" even depth 129 is too deep. Its duplicate "/args/0\nk" goes with it, while the
    // root's "\ncmd" stays and "cmd" keeps "y".
    auto doc = parse_envelope(R"({"id":7,"args":[{"k":1,"k":2},)" + nested(depth) + R"(],"cmd":"x","cmd":"y"})");
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->refused_member, "args");
    EXPECT_EQ(doc->refusal, "JSON nested deeper than 128 levels");
    EXPECT_EQ(json::dump(doc->doc.value), R"({"id":7,"cmd":"y"})");
    EXPECT_EQ(doc->doc.duplicates, (std::set<std::string>{"\ncmd"}));
  }

  // Text that is no document at all, or a root that is no envelope, is refused whole.
  EXPECT_FALSE(parse_envelope(R"({"id":7,"args":)" + nested(kMaxDepth + 1)));
  // A root array has no members to drop, so the depth error fails the parse.
  auto root = parse_envelope(nested(100000));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(), "JSON nested deeper than 128 levels");
}

TEST(StrictJson, DuplicatesDeepInsideAreFoundByTheirPointer) {
  // "a/b" becomes "a~1b" and "c~" becomes "c~0". Repeated keys keep their first position with
  // their last value.
  auto doc = parse_strict(R"({"a/b":[0,{"c~":{"k":1,"k":2,"j":3,"j":4}}],"k":1})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->duplicates, (std::set<std::string>{"/a~1b/1/c~0\nj", "/a~1b/1/c~0\nk"}));
  EXPECT_EQ(doc->value["a/b"][1]["c~"]["k"], 2);
  EXPECT_EQ(json::dump(doc->value), R"({"a/b":[0,{"c~":{"k":2,"j":4}}],"k":1})");
}

TEST(StrictJson, CompactWriters) {
  Json ordered = Json::object();
  ordered["z"] = 1;
  ordered["a"] = "ü";
  EXPECT_EQ(dump(ordered), R"({"z":1,"a":"ü"})");
  SortedJson sorted = SortedJson::object();
  sorted["z"] = 1;
  sorted["Z"] = 2;
  sorted["a"] = 3;
  // SortedJson orders keys by bytes, so "Z" comes before "a".
  EXPECT_EQ(dump(sorted), R"({"Z":2,"a":3,"z":1})");
  // The bad byte becomes the three-byte UTF-8 replacement character.
  EXPECT_EQ(dump(Json(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace quorvel::json
