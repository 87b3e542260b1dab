// The upload queue: room for 64 messages, then senders wait; once closed every send fails.
#include "upload/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json.h"

namespace quorvel::upload {
namespace {

TEST(UploadQueue, HoldsSixtyFourMessagesAndRefusesAfterItsEnd) {
  auto q = make_queue();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue_recording(q, "id" + std::to_string(i)));
  EXPECT_EQ(q->size(), 64u);
  EXPECT_EQ(q->capacity(), 64u);
  // A sender on the full queue goes on only once a message is taken.
  std::atomic<bool> taking{false};
  std::thread late([&] {
    EXPECT_TRUE(q->submit("late"));
    EXPECT_TRUE(taking);
  });
  taking = true;
  EXPECT_EQ(std::get<std::string>(*q->try_recv()), "id0");
  late.join();
  EXPECT_EQ(q->size(), 64u);

  q->close();
  auto r = q->submit("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), Json::parse(R"({"code":"Internal","message":"upload queue closed: channel closed"})"));
  EXPECT_FALSE(request_shutdown(q));
  q->shutdown();  // nothing happens
  EXPECT_EQ(q->size(), 0u);
}

}  // namespace
}  // namespace quorvel::upload
