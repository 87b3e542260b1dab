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
  if (!r->ok()) return *r->error();
  if (out) *out = rec;
  return std::nullopt;
}

TEST(StrictJson, DecodingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"name":"a","count":1})", nullptr},
      {R"({"name":"a","count":1,"extra":[1,2],"extra":3})", nullptr},  // undeclared keys, even twice
      {R"({"name":"a","count":1,"note":null})", nullptr},             // null = absent for optional
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name`"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":null,"count":1})", "missing field `name`"},
      {R"({"name":"a","count":"1"})", "invalid type: a string, expected a 64-bit integer for `count`"},
      {R"({"name":"a","count":2.0})", "invalid type: a floating-point number, expected a 64-bit integer for `count`"},
      {R"({"name":"a","count":1e2})", "invalid type: a floating-point number, expected a 64-bit integer for `count`"},
      {R"({"name":"a","count":9223372036854775808})", "invalid type: an integer, expected a 64-bit integer for `count`"},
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

TEST(StrictJson, RefusesBadDocuments) {
  for (const char* t : {"\xEF\xBB\xBF{}", "{} x", "{\"a\":\"\xff\"}", "{\"a\":1e400}", "", "{\"a\":1,}"})
    EXPECT_FALSE(parse_strict(t).has_value()) << t;
}

TEST(StrictJson, DuplicatesAreTrackedPerObject) {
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

TEST(StrictJson, CompactWriters) {
  Json ordered = Json::object();
  ordered["z"] = 1;
  ordered["a"] = "ü";
  EXPECT_EQ(dump(ordered), R"({"z":1,"a":"ü"})");
  SortedJson sorted = SortedJson::object();
  sorted["z"] = 1;
  sorted["Z"] = 2;
  sorted["a"] = 3;
  EXPECT_EQ(dump(sorted), R"({"Z":2,"a":3,"z":1})");
  EXPECT_EQ(dump(Json(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace quorvel::json
