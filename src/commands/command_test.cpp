/*
 * Checks how Args reads arguments and words its refusals: null and missing keys read as absent, a
 * missing required key and a wrong type each give their own refusal text, and a list holding a
 * non-string or an out-of-range number refuses the call.
 */
#include "command.h"

#include <gtest/gtest.h>

namespace quorvel::commands {
namespace {

TEST(Args, ExtractionRefusals) {
  Json args = Json::parse(R"({"title":"x","n":5,"flag":null,"list":["a",1]})");
  {
    Args a("recording_start", args);
    EXPECT_EQ(a.opt_string("title"), "x");
    EXPECT_EQ(a.opt_bool("flag"), std::nullopt);  // null is absent
    EXPECT_EQ(a.opt_string("missing"), std::nullopt);
    EXPECT_FALSE(a.refused());
  }
  {
    Args a("recording_get", args);
    a.req_string("id");
    EXPECT_EQ(a.refusal(), "command recording_get missing required key id");
  }
  {
    Args a("recording_start", args);
    a.opt_string("n");
    EXPECT_EQ(a.refusal(),
              "invalid args `n` for command `recording_start`: invalid type: integer `5`, expected a string");
  }
  {
    Args a("x", args);
    a.opt_string_list("list");
    EXPECT_TRUE(a.refused());
  }
  {
    // The value -1 does not fit a u32, so the read yields none and marks the call refused; "big"
    // is never read.
    Json neg = Json::parse(R"({"t":-1,"big":4294967296})");
    Args a("x", neg);
    EXPECT_EQ(a.opt_u32("t"), std::nullopt);
    EXPECT_TRUE(a.refused());
  }
}

}  // namespace
}  // namespace quorvel::commands
