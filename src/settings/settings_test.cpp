/*
 * Checks decode_update on both accepted forms and on each refusal text, including a duplicate key
 * that is found only through parse_strict's duplicates set.
 */
#include "settings.h"

#include <gtest/gtest.h>

namespace quorvel::settings {
namespace {

TEST(DecodeUpdate, AcceptedForms) {
  // Null values leave their fields absent, the unknown key "other" is ignored, and 4294967295, the
  // largest u32, is accepted.
  auto u = decode_update(
      Json::parse(R"({"apiBaseUrl":"https://a","captureSystemAudio":false,"localRetentionDays":4294967295,)"
                  R"("autoStopSilenceMinutes":null,"other":[1,2],"dashboardBaseUrl":null})"));
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->api_base_url, "https://a");
  EXPECT_EQ(u->capture_system_audio, false);
  EXPECT_EQ(u->local_retention_days, 4294967295u);
  EXPECT_FALSE(u->auto_stop_silence_minutes);
  EXPECT_FALSE(u->dashboard_base_url);
  EXPECT_FALSE(u->enable_calendar_prompts);

  // By position, index 1 is null and leaves dashboardBaseUrl absent, index 2 is defaultInputDevice
  // and index 8 is autoStopSilenceMinutes.
  auto arr = decode_update(Json::parse(R"(["https://a",null,"mic",true,false,3,null,true,10])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->default_input_device, "mic");
  EXPECT_EQ(arr->auto_delete_local_after_upload, false);
  EXPECT_EQ(arr->local_retention_days, 3u);
  EXPECT_EQ(arr->auto_stop_silence_minutes, 10u);
  EXPECT_FALSE(arr->dashboard_base_url);
}

TEST(DecodeUpdate, RefusedForms) {
  // Each input is paired with the exact reason text that decode_update must return.
  struct Case {
    const char* json;
    const char* reason;
  } cases[] = {
      {R"({"localRetentionDays":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"localRetentionDays":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"localRetentionDays":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"localRetentionDays":"7"})", "invalid type: string \"7\", expected u32"},
      {R"({"autoStopOnSilence":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"apiBaseUrl":5})", "invalid type: integer `5`, expected a string"},
      {R"([1,2,3])", "invalid length 3, expected struct SettingsUpdate with 9 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct SettingsUpdate"},
  };
  for (const Case& c : cases) {
    auto u = decode_update(Json::parse(c.json));
    ASSERT_FALSE(u) << c.json;
    EXPECT_EQ(u.error(), c.reason);
  }
  // The repeated key is found through doc->duplicates, whose entry must match the pointer
  // "/updates" joined to the key by a newline.
  auto doc = json::parse_strict(R"({"updates":{"apiBaseUrl":"https://a","apiBaseUrl":"https://b"}})");
  ASSERT_TRUE(doc);
  // Without the duplicates set and the pointer, this object would decode with no refusal.
  auto dup = decode_update(doc->value["updates"], &doc->duplicates, "/updates");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `apiBaseUrl`");
}

}  // namespace
}  // namespace quorvel::settings
