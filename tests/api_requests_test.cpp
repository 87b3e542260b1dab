// The server requests: paths, bodies, answers, and the streamed multipart upload.
#include <gtest/gtest.h>

#include <functional>

#include "support/api_fixture.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using testing::ClientRig;
using testing::FakeServer;
using testing::Scripted;

TEST(ApiRequests, ListLimitsAndLibraryCalls) {
  FakeServer server;
  ClientRig rig(server.base_url());
  rig.sign_in(server);
  // Each pair is (requested limit, limit sent): 0 is raised to 1, 99 and 100 pass unchanged, and
  // anything above 100, the largest uint32 included, is capped at 100.
  for (auto [limit, sent] :
       std::vector<std::pair<uint32_t, int>>{{0, 1}, {1, 1}, {99, 99}, {100, 100}, {4294967295u, 100}}) {
    ASSERT_TRUE(rig.client->list_recordings(limit));
    EXPECT_EQ(server.requests().back().target, "/v1/recordings?limit=" + std::to_string(sent));
  }
  // add_recording seeds a recording on the fake server and returns its id.
  const std::string id = server.add_recording({{"title", "Termin"}, {"extra_metadata", {{"mandant", "Meier"}}}});
  auto list = rig.client->list_recordings(10);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].title, "Termin");
  EXPECT_EQ((*(*list)[0].extra_metadata)["mandant"], "Meier");

  // An empty summary is sent as it is rather than refused, and the answer marks it as edited.
  auto summary = rig.client->update_summary(id, "");
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(server.requests().back().method, "PATCH");
  EXPECT_EQ(server.requests().back().body, R"({"content_markdown":""})");
  EXPECT_TRUE(summary->is_edited);
  EXPECT_EQ(rig.client->get_summary(id)->content_markdown, "");

  // History is a list of (question, answer) pairs; the body shows the object keys in alphabetical
  // order at each level.
  auto ask = rig.client->ask(id, "Wer?", {{"q1", "a1"}, {"q2", "a2"}});
  ASSERT_TRUE(ask);
  EXPECT_EQ(server.requests().back().body,
            R"({"history":[{"answer":"a1","question":"q1"},{"answer":"a2","question":"q2"}],"question":"Wer?"})");
  EXPECT_EQ(ask->citations.at(0).start, 12.0);
  // An empty history is still sent, as an empty array.
  ASSERT_TRUE(rig.client->ask(id, "Leer?", {}));
  EXPECT_EQ(server.requests().back().body, R"({"history":[],"question":"Leer?"})");

  auto added = rig.client->add_consent("Herr Weber", "written");
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["name"], "Herr Weber");
  EXPECT_EQ(*rig.client->list_consents(), (std::vector<std::string>{"Herr Weber"}));
  // A 204 carries no body, so decoding the consent answer fails with the decode message below.
  server.script("POST /v1/consents", Scripted{.status = 204});
  EXPECT_EQ(rig.client->add_consent("x", "y").error().text(), "decode: error decoding response body");
  // Profile names come back untouched, blank ones included.
  server.set_speaker_profiles({"  ", "Anna"});
  EXPECT_EQ(*rig.client->list_speaker_profiles(), (std::vector<std::string>{"  ", "Anna"}));
  EXPECT_TRUE(rig.client->voice_recognition()->enabled);

  // The quote and the backslash in the redirect path must be escaped in the JSON body.
  auto handover = rig.client->handover(std::string(R"(/a"b\c)"));
  ASSERT_TRUE(handover);
  EXPECT_EQ(server.requests().back().body, R"({"redirect_to":"/a\"b\\c"})");
  // An empty redirect path is sent as an empty string, not left out.
  ASSERT_TRUE(rig.client->handover(std::string()));
  EXPECT_EQ(server.requests().back().body, R"({"redirect_to":""})");

  ASSERT_TRUE(rig.client->delete_recording(id));
  // The second delete of the same id gets the server's 404; the error text joins the status line,
  // the server code and its message.
  EXPECT_EQ(rig.client->delete_recording(id).error().text(), "HTTP 404 Not Found: NOT_FOUND: recording not found");
  EXPECT_EQ(rig.client->get_recording(id).error().http_status(), 404);
}

TEST(ApiRequests, SummaryEditIsSentOnlyWhenItsReadBackFitsInAnAnswer) {
  FakeServer server;
  ClientRig rig(server.base_url());
  rig.sign_in(server);
  const std::string id = server.add_recording({{"title", "Termin"}});
  // The shortest answer that carries an edit back; its text part has `room` bytes at most.
  auto answer = [](const std::string& markdown) {
    // Smallest answer that carries an edit back: every field the client reads, with empty strings
    // and a null structure.
    return R"({"summary":{"content_markdown":)" + json::dump(Json(markdown)) +
           R"(,"content_structured":null,"is_edited":true,"model_used":"","prompt_version":""}})";
  };
  // An answer as a server writes it: every member filled, a structure that holds the whole text
  // once more, and members the client does not read.
  auto filled = [](const std::string& markdown) {
    Json summary = {{"id", "0190a0b0-0000-7000-8000-00000000000f"},
                    {"content_markdown", markdown},
                    {"content_structured", {{"sections", {{{"heading", "Zusammenfassung"}, {"text", markdown}}}}}},
                    {"model_used", "summarizer-large-2026-05-01"},
                    {"prompt_version", "summary-de-v12"},
                    {"is_edited", true},
                    {"updated_at", "2026-07-03T09:00:00+00:00"}};
    return json::dump(Json{{"summary", std::move(summary)}});
  };
  // Each size that fits is tried with both reply shapes.
  const std::function<std::string(const std::string&)> replies[] = {answer, filled};
  // room is what the JSON-escaped markdown may take: answer("") already counts its two quotes, so
  // room plain letters make an answer of exactly kMaxResponseBytes, and room + 1 letters go one
  // byte over.
  const size_t room = api::kMaxResponseBytes - answer("").size();
  struct Case {
    std::string markdown;
    bool sent;
  };
  // A newline escapes to two bytes, so room/2 of them take at most room; a quote also takes two,
  // so room/2 + 1 quotes take room + 2 or room + 1 bytes; a \x01 takes six, so 6 × (room/6 + 1) is
  // always above room.
  const Case cases[] = {
      {std::string(room, 'a'), true},
      {std::string(room + 1, 'a'), false},
      {std::string(8'388'624, 'a'), false},
      {std::string(room / 2, '\n'), true},         // each written as two bytes
      {std::string(room / 2 + 1, '"'), false},     // fits as it is, not as JSON writes it
      {std::string(room / 6 + 1, '\x01'), false},  // written as six bytes
  };
  // The filled reply repeats the text inside content_structured and is larger than room, yet the
  // test expects the client to accept it and return the structure unchanged, so only the size of
  // the smallest possible answer decides.
  for (const auto& c : cases) {
    if (c.sent) {
      for (const auto& reply : replies) {
        const size_t before = server.count("PATCH /v1/recordings/{id}/summary");
        server.script("PATCH /v1/recordings/{id}/summary", {.body = reply(c.markdown)});
        server.script("GET /v1/recordings/{id}/summary", {.body = reply(c.markdown)});
        auto edited = rig.client->update_summary(id, c.markdown);
        ASSERT_EQ(server.count("PATCH /v1/recordings/{id}/summary"), before + 1) << c.markdown.size();
        EXPECT_EQ(server.requests_to("PATCH /v1/recordings/{id}/summary").back().json()["content_markdown"],
                  c.markdown);
        ASSERT_TRUE(edited) << edited.error().display();
        EXPECT_EQ(edited->content_markdown, c.markdown);
        auto read = rig.client->get_summary(id);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(read->content_markdown, c.markdown);
        EXPECT_EQ(read->content_structured, Json::parse(reply(c.markdown))["summary"]["content_structured"]);
      }
    } else {
      // Texts too large are refused before any request: the PATCH count stays the same and the
      // error is InvalidInput with a fixed opening.
      const size_t before = server.count("PATCH /v1/recordings/{id}/summary");
      auto edited = rig.client->update_summary(id, c.markdown);
      EXPECT_EQ(server.count("PATCH /v1/recordings/{id}/summary"), before) << c.markdown.size();
      ASSERT_FALSE(edited);
      EXPECT_EQ(edited.error().kind(), AppError::Kind::InvalidInput);
      EXPECT_EQ(edited.error().text().rfind("summary too large: reading it back would take ", 0), 0u)
          << edited.error().text();
    }
  }
}

TEST(ApiRequests, UploadStreamsTheFormWithItsIdempotencyKey) {
  FakeServer server;
  ClientRig rig(server.base_url());
  auto [a, r] = rig.sign_in(server);
  test::TempDir dir;
  std::string audio(100'000, '\0');
  // i * 7 is cut to one byte, and since 7 is odd it runs through all 256 values (for example i =
  // 37 gives 259, stored as 3), so the content check compares every kind of byte.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
  test::write_file(dir / "abc.ogg", audio);

  // Refused first: refresh, then the whole form once more from the file's start.
  server.expire_access(a);
  // An empty title is still sent as a part (parts[3] is "title="); nullopt, as in the call below,
  // leaves it out.
  auto up = rig.client->upload_recording(dir / "abc.ogg", std::string(), std::string(R"({"x":1})"), "local-1");
  ASSERT_TRUE(up) << up.error().display();
  auto seen = server.requests_to("POST /v1/recordings");
  // Two POSTs: the refused one, then the whole form sent again after the refresh, each with the
  // same idempotency key.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.header("X-Idempotency-Key"), "local-1");
    EXPECT_EQ(s.header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
    // No Expect header is sent with the streamed body.
    EXPECT_FALSE(s.header("Expect"));
  }
  // Checks the resent form, which must match the file from its first byte.
  const auto& parts = seen[1].parts;
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].name, "audio");
  EXPECT_EQ(parts[0].filename, "abc.ogg");
  EXPECT_EQ(parts[0].content_type, "audio/ogg");
  EXPECT_EQ(parts[0].content, audio);
  EXPECT_EQ(parts[1].name + "=" + parts[1].content, "language=de");
  EXPECT_EQ(parts[2].name + "=" + parts[2].content, "source_type=desktop");
  EXPECT_EQ(parts[3].name + "=" + parts[3].content, "title=");
  EXPECT_EQ(parts[4].name + "=" + parts[4].content, R"(metadata={"x":1})");

  // Same key, same recording; polling moves it to "completed".
  auto again = rig.client->upload_recording(dir / "abc.ogg", std::nullopt, std::nullopt, "local-1");
  EXPECT_EQ(again->recording.id, up->recording.id);
  EXPECT_EQ(server.requests_to("POST /v1/recordings").back().parts.size(), 3u);
  EXPECT_EQ(up->recording.state, "processing");
  // The first answer reports "processing"; the fake server reports "completed" when the recording
  // is read back.
  EXPECT_EQ(rig.client->get_recording(up->recording.id)->recording.state, "completed");

  // With consent required the server refuses the upload with 422, and the client keeps its code.
  server.set_consent_required(true);
  auto refused = rig.client->upload_recording(dir / "abc.ogg", std::nullopt, std::nullopt, "local-2");
  EXPECT_EQ(refused.error().server_code(), "CONSENT_REQUIRED");
  EXPECT_EQ(refused.error().http_status(), 422);

  // An absent file is reported as IoError.
  auto missing = rig.client->upload_recording(dir / "gone.wav", std::nullopt, std::nullopt, "k");
  EXPECT_EQ(missing.error().kind(), AppError::Kind::IoError);

  // The extension match is case-sensitive (".OGG" falls back to audio/wav), a name without an
  // extension gets audio/wav, and .opus maps to audio/ogg.
  struct Case {
    std::string name, type;
  } types[] = {{"a.wav", "audio/wav"},  {"a", "audio/wav"},     {"a.OGG", "audio/wav"},
               {"a.opus", "audio/ogg"}, {"a.m4a", "audio/mp4"}, {"a.mp3", "audio/mpeg"}};
  for (const auto& c : types) EXPECT_EQ(api::audio_content_type(c.name), c.type) << c.name;
  // A path with no file name falls back to "recording.bin".
  EXPECT_EQ(api::audio_file_name("/"), "recording.bin");
}

}  // namespace
}  // namespace quorvel
