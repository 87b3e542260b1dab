// The drawing choice as a table of what the machine says, and the bounded wait for the GL drivers.
#include "drawing_choice.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace quorvel::shell {
namespace {

// Every device built here is marked as Mesa's and named after the given driver; an empty name
// gives a Mesa device that named nothing.
GlAnswer mesa(std::initializer_list<const char*> drivers) {
  GlAnswer a;
  for (const char* d : drivers) a.devices.push_back({true, d});
  return a;
}

struct Case {
  const char* name;
  DrawingInputs in;
  Drawing expected;
};

DrawingInputs with_node(std::optional<GlAnswer> gl) {
  DrawingInputs in;
  in.render_node = true;
  in.gl = std::move(gl);
  return in;
}

// A null pointer leaves that variable unset, whereas "" sets it to the empty string, so the table
// can tell the two apart.
DrawingInputs with(DrawingInputs in, const char* override_value, const char* always_software, const char* gallium) {
  if (override_value) in.override_value = override_value;
  if (always_software) in.libgl_always_software = always_software;
  if (gallium) in.gallium_driver = gallium;
  return in;
}

TEST(DrawingChoice, EachCaseOfWhatTheMachineSays) {
  const DrawingInputs gpu = with_node(mesa({"iris"}));
  // The table follows the order of decide_drawing: "ALWAYS" shows the override is read without
  // regard to case, and "sometimes" falls through to the iris device, ending where no override
  // would.
  const Case cases[] = {
      {"override never over a GPU", with(gpu, "never", nullptr, nullptr), Drawing::OnCpu},
      {"override always over llvmpipe", with(with_node(mesa({"llvmpipe"})), "ALWAYS", nullptr, nullptr),
       Drawing::OnGpu},
      {"override default over llvmpipe", with(with_node(mesa({"llvmpipe"})), "default", nullptr, nullptr),
       Drawing::EngineDefault},
      {"an unknown override is ignored", with(gpu, "sometimes", nullptr, nullptr), Drawing::EngineDefault},
      {"LIBGL_ALWAYS_SOFTWARE=1", with(gpu, nullptr, "1", nullptr), Drawing::OnCpu},
      {"LIBGL_ALWAYS_SOFTWARE=true", with(gpu, nullptr, "true", nullptr), Drawing::OnCpu},
      {"LIBGL_ALWAYS_SOFTWARE=0", with(gpu, nullptr, "0", nullptr), Drawing::EngineDefault},
      {"LIBGL_ALWAYS_SOFTWARE empty", with(gpu, nullptr, "", nullptr), Drawing::EngineDefault},
      {"GALLIUM_DRIVER=llvmpipe", with(gpu, nullptr, nullptr, "llvmpipe"), Drawing::OnCpu},
      {"GALLIUM_DRIVER=softpipe", with(gpu, nullptr, nullptr, "softpipe"), Drawing::OnCpu},
      {"GALLIUM_DRIVER=swr", with(gpu, nullptr, nullptr, "swr"), Drawing::OnCpu},
      {"GALLIUM_DRIVER=iris", with(gpu, nullptr, nullptr, "iris"), Drawing::EngineDefault},
      {"no render node",
       [] {
         DrawingInputs in;
         in.gl = mesa({"iris"});
         return in;
       }(),
       Drawing::OnCpu},
      {"llvmpipe", with_node(mesa({"llvmpipe"})), Drawing::OnCpu},
      {"softpipe", with_node(mesa({"softpipe"})), Drawing::OnCpu},
      {"swrast", with_node(mesa({"swrast"})), Drawing::OnCpu},
      {"iris", with_node(mesa({"iris"})), Drawing::EngineDefault},
      {"radeonsi", with_node(mesa({"radeonsi"})), Drawing::EngineDefault},
      {"i915", with_node(mesa({"i915"})), Drawing::EngineDefault},
      {"nouveau", with_node(mesa({"nouveau"})), Drawing::EngineDefault},
      {"virtio_gpu after llvmpipe", with_node(mesa({"llvmpipe", "virtio_gpu"})), Drawing::EngineDefault},
      {"another maker's driver", with_node(GlAnswer{true, {{false, ""}}}), Drawing::EngineDefault},
      {"a Mesa driver without a name", with_node(mesa({""})), Drawing::EngineDefault},
      {"drivers that cannot list devices", with_node(GlAnswer{false, {}}), Drawing::EngineDefault},
      {"no device opened", with_node(GlAnswer{}), Drawing::OnCpu},
      {"no answer in time", with_node(std::nullopt), Drawing::OnCpu},
  };
  for (const Case& c : cases) {
    const DrawingDecision d = decide_drawing(c.in);
    EXPECT_EQ(d.drawing, c.expected) << c.name << ": " << d.why;
    // Every outcome must carry a reason, also where the engine's default is kept.
    EXPECT_FALSE(d.why.empty()) << c.name;
  }
}

TEST(DrawingChoice, TheDriversAreAskedOnlyWhereTheirAnswerDecides) {
  // A render node with nothing else set leaves the choice to the drivers, so nothing is returned;
  // without a node, or with GALLIUM_DRIVER naming llvmpipe, the decision is made without them.
  EXPECT_FALSE(decide_without_drivers(with_node(std::nullopt)));
  EXPECT_TRUE(decide_without_drivers(DrawingInputs{}));
  EXPECT_TRUE(decide_without_drivers(with(with_node(std::nullopt), nullptr, nullptr, "llvmpipe")));
}

TEST(DrawingChoice, ARenderNodeIsOneThisProcessMayOpen) {
  test::TempDir dir;
  // A directory that does not exist gives no render node, and neither does card0, whose name lacks
  // the renderD prefix; a renderD128 file this process created and may read and write counts.
  EXPECT_FALSE(read_drawing_inputs((dir / "none").c_str()).render_node);
  test::write_file(dir / "card0", "");
  EXPECT_FALSE(read_drawing_inputs(dir.path().c_str()).render_node);
  test::write_file(dir / "renderD128", "");
  EXPECT_TRUE(read_drawing_inputs(dir.path().c_str()).render_node);
}

TEST(DrawingChoice, AProbeThatNeverAnswersIsGivenUpAtTheBound) {
  test::ManualClock clock;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // The probe blocks until the test releases it, like a driver that hangs while it starts.
  GlProbe probe([released] {
    released.wait();
    return GlAnswer{};
  });
  const auto deadline = clock.now_steady() + kGlProbeWait;
  auto waited = std::async(std::launch::async, [&] { return probe.wait_until(clock, deadline); });
  // Time is moved only once the wait is blocked on the manual clock, so no advance can come before
  // it.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // One millisecond short of the bound, the wait must still be pending.
  clock.advance(kGlProbeWait - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The last millisecond reaches the deadline, so the wait returns with no answer, which
  // decide_drawing turns into drawing on the CPU.
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  DrawingInputs in = with_node(waited.get());
  EXPECT_FALSE(in.gl);
  EXPECT_EQ(decide_drawing(in).drawing, Drawing::OnCpu);
  // Releasing the probe lets its detached thread return and store an answer that nothing reads any
  // more.
  release->set_value();
}

TEST(DrawingChoice, AnAnswerBeforeTheBoundIsTaken) {
  test::ManualClock clock;
  GlProbe probe([] { return mesa({"radeonsi"}); });
  // The manual clock never moves, so the hour-long deadline cannot pass and the answer must arrive
  // through the condition variable's notification.
  const auto answer = probe.wait_until(clock, clock.now_steady() + std::chrono::hours(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(decide_drawing(with_node(answer)).drawing, Drawing::EngineDefault);
}

}  // namespace
}  // namespace quorvel::shell
