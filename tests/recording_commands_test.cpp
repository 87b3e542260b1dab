// Recording commands fed what the page could send by mistake or on purpose, through the host harness.
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/recordings.h"
#include "support/harness_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RecordingCommands, DeeplyNestedArgumentsAreRefusedAndTheProcessLivesOn) {
  TempDir dir;
  HarnessProcess h({.data_dir = dir / "d", .audio = "fake"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  // 20 KB and 200 KB lines: 10,000 and 100,000 levels as a consent or a settings value. Their
  // refusals carry ids apart from those of the calls below.
  for (size_t depth : {size_t{10000}, size_t{100000}}) {
    ASSERT_TRUE(h.send_line(R"({"id":"deep-1","cmd":"recording_update_metadata","args":{"consent":)" +
                            nested_arrays(depth) + "}}"));
    ASSERT_TRUE(h.send_line(R"({"id":"deep-2","cmd":"settings_update","args":{"updates":{"theme":)" +
                            nested_arrays(depth) + "}}}"));
    EXPECT_EQ(h.call("app_version")["ok"], "0.1.123") << h.stderr_text();
  }
  // Nesting real documents use still reaches the command.
  EXPECT_EQ(h.call("recording_update_metadata", Json::parse(R"({"consent":{"a":)" + nested_arrays(100) + "}}"))["ok"],
            Json(nullptr));
  EXPECT_EQ(WEXITSTATUS(h.finish()), 0);
}

TEST(RecordingCommands, ConsentForADeletedRecordingAnswersNotFoundAndKeepsItDeleted) {
  TempDir dir;
  HarnessProcess h({.data_dir = dir / "d", .audio = "fake"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  const std::string id = h.call("recording_start", Json::parse(R"({"captureSystemAudio":false})"))["ok"]["recordingId"];
  ASSERT_EQ(h.call("recording_stop")["ok"]["recordingId"], id);
  auto pool = db::open(dir / "d" / "quorvel.db");
  ASSERT_TRUE(pool);
  ASSERT_TRUE(db::recordings::mark_deleted(*pool, id));

  const Json err = h.call("recording_confirm_consent", Json{{"id", id}, {"consent", {{"status", "confirmed"}}}})["err"];
  EXPECT_EQ(err, Json::parse(R"({"code":"Internal","message":"recording not found: )" + id + R"("})"));
  auto row = db::recordings::get(*pool, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state.text(), "deleted");
  EXPECT_EQ((*row)->metadata_json, std::nullopt);
}

}  // namespace
}  // namespace quorvel::test
