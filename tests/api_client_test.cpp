// The request pipeline with real libcurl against the fake HTTPS server.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "support/api_fixture.h"

namespace quorvel {
namespace {

using testing::ClientRig;
using testing::FakeServer;
using testing::Scripted;

// The trailing slashes on the base URL are dropped, and the identity headers and a JSON body with
// its keys in byte order are sent.
TEST(ApiClient, JoinsUrlsSendsIdentityAndByteOrderedJson) {
  FakeServer server;
  ClientRig rig(server.base_url() + "///");
  // Three extra slashes are expected to vanish, so that joined paths do not start with a doubled
  // slash.
  EXPECT_EQ(rig.client->base_url(), server.base_url());
  rig.sign_in(server);
  ASSERT_TRUE(rig.client->me());
  // The name holds quotes, to check escaping, and non-ASCII bytes, which are expected to pass
  // through unescaped.
  ASSERT_TRUE(rig.client->add_consent("Frau \"Müller\"", "verbal"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/me");
  EXPECT_EQ(seen[0].header("User-Agent"), "Quorvel-Desktop/0.1.123 (linux)");
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // method comes before name here, although the call passes the name first, so keys are ordered
  // and not kept in argument order.
  EXPECT_EQ(seen[1].body, R"({"method":"verbal","name":"Frau \"Müller\""})");

  // A base URL with a path of its own keeps it.
  ClientRig prefixed(server.base_url() + "/prefix/");
  (void)prefixed.client->list_consents();
  // A base URL with its own path keeps that path, and the API path is appended after it.
  EXPECT_EQ(server.requests().back().target, "/prefix/v1/consents");
  EXPECT_EQ(server.requests().back().route, "?");
}

TEST(ApiClient, MapsErrorAnswers) {
  struct Case {
    long status;
    std::string body;
    std::string text;
    std::string code;
  } cases[] = {
      {500, R"({"error":{"code":"BOOM","message":"kaputt"}})", "HTTP 500 Internal Server Error: BOOM: kaputt", "BOOM"},
      {500, R"({"error":{"code":1,"message":"x"}})",
       R"(HTTP 500 Internal Server Error: {"error":{"code":1,"message":"x"}})", ""},
      {500, "", "HTTP 500 Internal Server Error: ", ""},
      {599, "", "HTTP 599 <unknown status code>: ", ""},
      {404, "nope", "HTTP 404 Not Found: nope", ""},
      {422, R"({"error":{"code":"CONSENT_REQUIRED","message":"m"}})",
       "HTTP 422 Unprocessable Entity: CONSENT_REQUIRED: m", "CONSENT_REQUIRED"},
  };
  // The expected text is the status line, then either "code: message" when the body has a string
  // code and a message, or the raw body otherwise. A numeric code falls back to the raw body and
  // leaves server_code empty. An unknown status gets a placeholder reason.
  for (const auto& c : cases) {
    AppError e = api::map_http_error(c.status, c.body);
    EXPECT_EQ(e.kind(), AppError::Kind::ApiError);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.http_status(), static_cast<int>(c.status));
    EXPECT_EQ(e.server_code(), c.code);
  }

  FakeServer server;
  ClientRig rig(server.base_url());
  rig.sign_in(server);
  // The error body carries a byte that is not UTF-8.
  server.script("GET /v1/consents", Scripted{.status = 503, .body = "\xff down", .content_type = "text/plain"});
  auto r = rig.client->list_consents();
  ASSERT_FALSE(r);
  // The bad byte shows up as the replacement character's bytes, so the error text stays valid
  // UTF-8.
  EXPECT_EQ(r.error().text(), "HTTP 503 Service Unavailable: \xEF\xBF\xBD down");
}

TEST(ApiClient, DecodesRecordsStrictly) {
  const std::string audio = R"("audio":{"size_bytes":-1,"format":"ogg"})";
  const std::string base =
      R"("id":"r1","created_at":"x","updated_at":"y","state":"s","language":"de","source_type":"desktop",)";
  struct Case {
    std::string body;
    bool ok;
  } lists[] = {
      {R"({"items":[]})", true},
      {R"({"items":null})", false},
      {R"({})", false},
      {R"({"items":[{)" + base + audio + R"(,"extra":[1,2]}],"next_cursor":null})", true},
      {R"({"items":[{)" + base + audio + R"(}],"next_cursor":5})", false},
      {R"({"items":[{)" + base + R"("id":"again",)" + audio + R"(}]})", false},
      {R"({"items":[{)" + base + R"("audio":null}]})", false},
      {R"({"items":[{)" + base + R"("audio":{"size_bytes":1.5,"format":"ogg"}}]})", false},
      {R"({"items":[{)" + base + audio + R"(,"transcript_available":null}]})", false},
      {R"({"items":[{)" + base + audio + R"(,"title":null,"extra_metadata":null}]})", true},
      {R"({"items":[{"id":"r1","created_at":"x","state":"s","language":"de","source_type":"d",)" + audio + "}]}",
       false},
      {"\xEF\xBB\xBF{\"items\":[]}", false},
  };
  // Unknown fields such as extra are accepted. Decoding fails on a missing or null required field,
  // a wrong type for next_cursor, a duplicate key, a fractional integer and a leading byte-order
  // mark.
  for (const auto& c : lists)
    EXPECT_EQ(api::decode_body<api::RecordingListResponse>(c.body).has_value(), c.ok) << c.body;

  auto rec = api::decode_body<api::RecordingListResponse>(R"({"items":[{)" + base + audio + R"(}]})");
  ASSERT_TRUE(rec);
  // Absent optional fields decode as false or empty, and a negative size_bytes is kept as it is.
  EXPECT_FALSE(rec->items[0].transcript_available);
  EXPECT_FALSE(rec->items[0].title);
  EXPECT_EQ(rec->items[0].audio.size_bytes, -1);

  const std::string user = R"("user":{"id":"u","email":"e","role":"r","is_active":true})";
  const std::string tenant = R"("tenant":{"id":"t","name":"n","slug":"s"})";
  const std::string tok = R"("access_token":"a","expires_in":5,"refresh_token":"r","refresh_expires_in":9,)";
  auto t = api::decode_body<api::TokenResponse>("{" + tok + user + "," + tenant + "}");
  ASSERT_TRUE(t);
  // token_type is absent from the body, so the default applies.
  EXPECT_EQ(t->token_type, "bearer");
  EXPECT_FALSE(t->user.name);
  // The body has no tenant object, a required field.
  EXPECT_FALSE(api::decode_body<api::TokenResponse>("{" + tok + user + "}"));
  // A duplicate expires_in is refused even though both values are equal.
  EXPECT_FALSE(api::decode_body<api::TokenResponse>("{" + tok + user + "," + tenant + R"(,"expires_in":5})"));
  // One past the largest signed 64-bit value must fail, not wrap.
  EXPECT_FALSE(api::decode_body<api::TokenResponse>(
      R"({"access_token":"a","expires_in":9223372036854775808,"refresh_token":"r","refresh_expires_in":9,)" + user +
      "," + tenant + "}"));

  auto s = api::decode_body<api::SummaryEnvelope>(
      R"({"summary":{"content_markdown":"m","content_structured":null,"model_used":"x","prompt_version":"1"}})");
  ASSERT_TRUE(s);
  // content_structured must be present but may be null, and it is kept as a JSON null.
  EXPECT_TRUE(s->summary.content_structured.is_null());
  EXPECT_FALSE(api::decode_body<api::SummaryEnvelope>(
      R"({"summary":{"content_markdown":"m","model_used":"x","prompt_version":"1"}})"));
  EXPECT_FALSE(api::decode_body<api::SummaryEnvelope>(
      R"({"summary":{"content_markdown":"m","content_structured":1,"model_used":"x","prompt_version":"1","is_edited":null}})"));

  auto ask = api::decode_body<api::AskOut>(
      R"({"answer":"a","citations":[{"recording_id":"r","recording_title":"t","start":12,"end":1.5,"quote":"q"}],"retrieved":-1})");
  ASSERT_TRUE(ask);
  // An integer is accepted for a floating-point field. An integral field such as retrieved refuses
  // 2.5 but takes -1.
  EXPECT_EQ(ask->citations[0].start, 12.0);
  EXPECT_FALSE(ask->citations[0].mandant);
  EXPECT_FALSE(api::decode_body<api::AskOut>(R"({"answer":"a","citations":[],"retrieved":2.5})"));
  EXPECT_FALSE(api::decode_body<api::AskOut>(
      R"({"answer":"a","citations":[{"recording_id":"r","recording_title":"t","start":null,"end":1,"quote":"q"}],"retrieved":1})"));
  EXPECT_FALSE(api::decode_body<api::VoiceRecognitionOut>(R"({"enabled":true})"));
  EXPECT_FALSE(api::decode_body<api::VoiceRecognitionOut>(R"({"enabled":"yes","available":true})"));
  EXPECT_FALSE(api::decode_body<api::HandoverUrl>(R"({"url":"https://x","expires_in_seconds":"60"})"));
  EXPECT_FALSE(api::decode_body<api::ConsentListResponse>(R"({"items":[{"name":null}]})"));
}

TEST(ApiClient, UnauthorizedEmptiesTheAccessCellOnlyWithoutADecodedAnswer) {
  FakeServer server;
  ClientRig rig(server.base_url());
  rig.access.set("unknown");
  // The request goes through send_json without authorize, so no bearer is attached.
  auto me = rig.client->send_json<api::MeResponse>(rig.client->request("GET", rig.client->join("/v1/me")));
  EXPECT_EQ(me.error().kind(), AppError::Kind::NotAuthenticated);
  // This 401 leaves the access cell untouched.
  EXPECT_EQ(rig.access.get(), "unknown");
  auto link = rig.client->request_magic_link("a@b.test");
  ASSERT_TRUE(link);  // no bearer is needed here
  server.script("POST /v1/auth/magic-link/request", Scripted{.status = 401});
  EXPECT_EQ(rig.client->request_magic_link("a@b.test").error().kind(), AppError::Kind::NotAuthenticated);
  // The 401 on request_magic_link empties the access cell.
  EXPECT_FALSE(rig.access.get());
}

TEST(ApiClient, TransportFailuresAndBrokenBodies) {
  FakeServer server;
  // Only the cases about the time-out itself meet the short one; for every other case a slow machine
  // must not turn the expected answer into a time-out.
  ClientRig hasty(server.base_url(), 800), patient(server.base_url());
  hasty.sign_in(server);
  patient.sign_in(server);
  const std::string route = "GET /v1/tenants/current/voice-recognition";
  struct Case {
    Scripted script;
    std::string prefix;
    bool times_out = false;
  } cases[] = {
      // A 401 is answered from its status line; waiting for its body would run into the time-out.
      {Scripted{.status = 401, .stall_after_headers = true}, "NotAuthenticated"},
      {Scripted{.status = 200, .stall_after_headers = true}, "decode: ", true},
      {Scripted{.status = 200, .drop_mid_body = true}, "decode: "},
      {Scripted{.status = 500, .drop_mid_body = true}, "HTTP 500 Internal Server Error: "},
      {Scripted{.status = 204}, "decode: error decoding response body"},
      {Scripted{.status = 200, .body = R"({"enabled":true,"available":true,"enabled":false})"},
       "decode: error decoding response body"},
      {Scripted{.status = 200, .body = R"({"enabled":true,"avail)"}, "decode: error decoding response body"},
      {Scripted{.status = 200, .body = std::string(api::kMaxResponseBytes + 10, ' ')},
       "decode: response body too large"},
      {Scripted{.status = 200, .delay_ms = 3000}, "send: ", true},
  };
  // The cases cover a stall after headers, a connection cut mid-body, an empty 204, a duplicate
  // key, truncated JSON, a body over kMaxResponseBytes, and a reply delayed beyond the short
  // limit. Each case replaces the previous script on the same route.
  for (auto& c : cases) {
    server.script(route, c.script);
    // Only the cases flagged times_out use the rig built with the 800 limit.
    ClientRig& rig = c.times_out ? hasty : patient;
    // The GET is built and authorized in place, so send_json receives exactly the request that
    // carries the bearer.
    auto r = rig.client->send_json<api::VoiceRecognitionOut>([&] {
      auto q = rig.client->request("GET", rig.client->join("/v1/tenants/current/voice-recognition"));
      rig.client->authorize(q);
      return q;
    }());
    ASSERT_FALSE(r) << c.prefix;
    // Other failures are matched by their prefix: "decode: " for missing or bad bodies, "send: "
    // for transport errors, and the status line for an error status whose body was cut.
    if (c.prefix == "NotAuthenticated") EXPECT_EQ(r.error().kind(), AppError::Kind::NotAuthenticated);
    else EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
  }

  // Nothing is expected to listen on port 1 of loopback, so the failure arises while sending.
  ClientRig closed("https://127.0.0.1:1");
  auto refused = closed.client->list_consents();
  EXPECT_EQ(refused.error().text().rfind("send: ", 0), 0u);
}

// A kept-alive connection dies after the whole request went out, before the answer: the server may
// have acted on it, so a request without an idempotency key fails instead of going out again.
TEST(ApiClient, ARequestWithoutAKeyGoesOutOnceWhenItsAnswerIsLost) {
  // The server reads the whole request and then closes without answering.
  const Scripted drop{.drop_after_request = true};
  // The redirect points back to the same path, so the followed copy is the one that meets the
  // dropped answer.
  const Scripted redirect{.status = 307, .headers = {{"Location", "/v1/consents"}}};
  struct Case {
    const char* name;
    std::string route;
    std::vector<Scripted> scripts;
    std::function<bool(api::ApiClient&)> call;  // true when it succeeded
    // This is the number of copies of the request the server is expected to receive.
    size_t arrived;
  } cases[] = {
      {"magic link",
       "POST /v1/auth/magic-link/request",
       {drop},
       [](api::ApiClient& c) { return c.request_magic_link("a@b.test").has_value(); },
       1},
      {"consent",
       "POST /v1/consents",
       {drop},
       [](api::ApiClient& c) { return c.add_consent("Anna Berger", "verbal").has_value(); },
       1},
      {"stored consent",
       "POST /v1/consents",
       {drop},
       [](api::ApiClient& c) { return c.store_consent("Anna Berger", "verbal").has_value(); },
       1},
      {"question",
       "POST /v1/recordings/{id}/ask",
       {drop},
       [](api::ApiClient& c) { return c.ask("srv-9", "Worum ging es?", {}).has_value(); },
       1},
      {"summary edit",
       "PATCH /v1/recordings/{id}/summary",
       {drop},
       [](api::ApiClient& c) { return c.update_summary("srv-9", "# neu").has_value(); },
       1},
      {"dashboard link",
       "POST /v1/auth/handover/issue",
       {drop},
       [](api::ApiClient& c) { return c.handover(std::nullopt).has_value(); },
       1},
      {"refresh",
       "POST /v1/auth/refresh",
       {drop},
       [](api::ApiClient& c) { return c.refresh_tokens(c.access_token().get()).has_value(); },
       1},
      // libcurl may put the redirected request on the kept-alive connection despite a fresh one.
      {"redirected consent",
       "POST /v1/consents",
       {redirect, drop},
       [](api::ApiClient& c) { return c.add_consent("Anna Berger", "verbal").has_value(); },
       2},
      // The upload carries its key: the server knows a second copy, so libcurl may send it again.
      {"upload",
       "POST /v1/recordings",
       {drop},
       [](api::ApiClient& c) {
         // key-1 is the idempotency key, which permits the second copy.
         return c.upload_recording(testing::test_pki().ca_pem, std::nullopt, std::nullopt, "key-1").has_value();
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new keep-alive server, so that the connection left by list_consents is
    // the one that later dies.
    FakeServer server(FakeServer::Options{.keep_alive = true});
    ClientRig rig(server.base_url());
    rig.sign_in(server);
    ASSERT_TRUE(rig.client->list_consents());  // leaves a kept-alive connection
    for (const auto& sc : c.scripts) server.script(c.route, sc);
    const bool ok = c.call(*rig.client);
    // The count shows whether libcurl sent the request again on a new connection.
    EXPECT_EQ(server.count(c.route), c.arrived);
    // Only the keyed upload succeeds, on its second copy. Every other call fails after one
    // arrival, or after two for the redirect, whose first copy was answered.
    EXPECT_EQ(ok, c.route == "POST /v1/recordings");
  }
}

// A redirect may move a request within the server's origin. One to another origin (another port,
// host or scheme) is refused before libcurl follows it, so the secrets in these bodies never reach it.
TEST(ApiClient, ARedirectToAnotherOriginIsRefusedAndNothingGoesThere) {
  using Outcome = std::optional<std::string>;  // the error text; none on success
  // This turns any result type into its error text, or nullopt on success, so calls that return
  // different types share one check.
  auto outcome = [](const auto& r) -> Outcome {
    if (r) return std::nullopt;
    return r.error().text();
  };
  struct Call {
    const char* name;
    std::string route, path;
    std::function<Outcome(api::ApiClient&, FakeServer&)> call;
  } calls[] = {
      {"refresh token", "POST /v1/auth/refresh", "/v1/auth/refresh",
       [&](api::ApiClient& c, FakeServer&) { return outcome(c.refresh_tokens(c.access_token().get())); }},
      {"magic-link request", "POST /v1/auth/magic-link/request", "/v1/auth/magic-link/request",
       [&](api::ApiClient& c, FakeServer&) { return outcome(c.request_magic_link("a@b.test")); }},
      {"magic-link token", "POST /v1/auth/magic-link/verify", "/v1/auth/magic-link/verify",
       [&](api::ApiClient& c, FakeServer& s) { return outcome(c.verify_magic_link(s.add_magic_token("a@b.test"))); }},
      {"consent names", "POST /v1/consents", "/v1/consents",
       [&](api::ApiClient& c, FakeServer&) { return outcome(c.store_consent("Anna Berger", "verbal")); }},
      {"recording upload", "POST /v1/recordings", "/v1/recordings",
       [&](api::ApiClient& c, FakeServer&) {
         return outcome(c.upload_recording(testing::test_pki().ca_pem, std::nullopt, std::nullopt, "key-1"));
       }},
  };
  struct Where {
    const char* name;
    std::function<std::string(int own_port, int other_port)> origin;  // "" for a path alone
    bool followed;
  } wheres[] = {
      {"another port", [](int, int other) { return "https://127.0.0.1:" + std::to_string(other); }, false},
      {"another host", [](int own, int) { return "https://localhost:" + std::to_string(own); }, false},
      {"another scheme", [](int own, int) { return "http://127.0.0.1:" + std::to_string(own); }, false},
      {"the same origin", [](int own, int) { return "https://127.0.0.1:" + std::to_string(own); }, true},
      {"a path of the same origin", [](int, int) { return std::string(); }, true},
  };
  // 307 and 308 both keep the method and the body, so a followed redirect resends the same body.
  for (const int status : {307, 308}) {
    for (const auto& w : wheres) {
      for (const auto& c : calls) {
        SCOPED_TRACE(std::to_string(status) + " to " + w.name + ": " + c.name);
        // other has its own port and is the target of the cross-port case. It must never receive a
        // request.
        FakeServer server, other;
        ClientRig rig(server.base_url());
        rig.sign_in(server);
        // The Location is the chosen origin followed by the same path. On the same origin,
        // following it repeats the route.
        server.script(c.route,
                      {.status = status, .headers = {{"Location", w.origin(server.port(), other.port()) + c.path}}});
        const Outcome out = c.call(*rig.client, server);
        EXPECT_TRUE(other.requests().empty());
        if (w.followed) {
          EXPECT_EQ(out, std::nullopt);
          // One count is for the original request and one for the followed copy.
          EXPECT_EQ(server.count(c.route), 2u);
        } else {
          ASSERT_TRUE(out);
          EXPECT_EQ(out->rfind("send: the server redirected the request to another origin (", 0), 0u) << *out;
          // The refusal happens before any follow-up, so only the original request arrived.
          EXPECT_EQ(server.count(c.route), 1u);
        }
      }
    }
  }
}

TEST(ApiClient, ReadsRetryAfterStrictly) {
  using std::chrono::seconds;
  // Every HTTP-date case is measured from this fixed instant.
  const auto now = test::ManualClock::kSystemStart;  // Friday, 15 Jan 2027 08:00:00 GMT
  struct Case {
    std::string value;
    std::optional<seconds> wait;
  } cases[] = {
      {"120", seconds(120)},
      {" \t7 ", seconds(7)},
      {"0", seconds(0)},
      {"Fri, 15 Jan 2027 08:01:30 GMT", seconds(90)},
      {"Friday, 15-Jan-27 08:01:30 GMT", seconds(90)},
      {"Fri Jan 15 08:01:30 2027", seconds(90)},
      {"Thu, 01 Jan 2037 00:00:00 GMT", seconds(314'380'800)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(0)},
      {"Fri Jan  8 08:00:00 2027", seconds(0)},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"5 s", std::nullopt},
      {"soon", std::nullopt},
      {"fri, 15 jan 2027 08:01:30 GMT", std::nullopt},
      {"Fri, 15 Jan 2027 08:01:30 UTC", std::nullopt},
      {"Fri, 15 Jan 2027 08:01:30", std::nullopt},
      {"Fri, 32 Jan 2027 08:01:30 GMT", std::nullopt},
      {"Mon, 29 Feb 2027 08:01:30 GMT", std::nullopt},
      {"Fri, 15 Jan 2027 24:00:00 GMT", std::nullopt},
      {"Fri, 15 Jan 2027 8:01:30 GMT", std::nullopt},
  };
  // A delay in seconds may be padded with spaces or tabs but has no sign, fraction or unit. The
  // three HTTP date forms are read with exact case, GMT, two-digit hours and real calendar days,
  // and a date already past yields zero.
  for (const auto& c : cases) EXPECT_EQ(api::parse_retry_after(c.value, now), c.wait) << c.value;
  // A delay too large to count is still accepted and gives more than 2^50 seconds rather than
  // failing.
  auto huge = api::parse_retry_after("99999999999999999999999999", now);
  ASSERT_TRUE(huge);
  EXPECT_GT(*huge, seconds(int64_t(1) << 50));
}

TEST(ApiClient, TrustsOnlyTheBuiltInRootsAndTheGivenCa) {
  // This server's certificate is issued by a CA the client was not given, so the handshake fails
  // and no request arrives.
  FakeServer foreign(FakeServer::Options{.foreign_ca = true});
  ClientRig rig(foreign.base_url());
  auto r = rig.client->request_magic_link("a@b.test");
  EXPECT_EQ(r.error().text().rfind("send: ", 0), 0u);
  EXPECT_EQ(foreign.requests().size(), 0u);

  FakeServer server;
  // Without the test CA, only the built-in roots are trusted, and they must refuse the test
  // certificate.
  ClientRig untrusting(server.base_url(), 20'000, /*trust_test_ca=*/false);
  EXPECT_EQ(untrusting.client->request_magic_link("a@b.test").error().text().rfind("send: ", 0), 0u);
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(ApiClient, ParsesTheTrustedRootsOnceAndKeepsItsConnection) {
  FakeServer server(FakeServer::Options{.keep_alive = true});
  ClientRig rig(server.base_url());
  rig.sign_in(server);
  // The count is read after sign-in, so the eight later requests must add no parses.
  const size_t parses = api::trust_store_parses();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(rig.client->list_consents());
  std::set<int> ports;
  // Each distinct client port stands for one TCP connection.
  for (const auto& r : server.requests()) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u) << "every request on one connection";

  // A second client, on new connections to a second server, parses nothing again.
  FakeServer other;
  ClientRig second(other.base_url());
  second.sign_in(other);
  ASSERT_TRUE(second.client->list_consents());
  EXPECT_EQ(api::trust_store_parses(), parses);
}

TEST(ApiClient, RefusesHeaderValuesWithControlCharacters) {
  FakeServer server;
  ClientRig rig(server.base_url());
  // CR LF, a lone LF and an embedded NUL each must be refused. The length 4 keeps the NUL inside
  // the string.
  for (std::string bad : {std::string("A1\r\nX-Evil: 1"), std::string("A1\nx"), std::string("A1\0x", 4)}) {
    rig.access.set(bad);
    rig.refresh.set(std::nullopt);
    auto r = rig.client->me();
    EXPECT_EQ(r.error().text(), "send: invalid header value");
  }
  rig.access.set(std::nullopt);
  testing::TestPki const& pki = testing::test_pki();
  // The idempotency key is also sent as a header value and meets the same check.
  auto up = rig.client->upload_recording(pki.ca_pem, std::nullopt, std::nullopt, "key\r\nX: y");
  EXPECT_EQ(up.error().text(), "send: invalid header value");
  // Every refusal happens before anything is sent, so the server sees no request.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(ApiClient, EncodesIdsAsOnePathSegment) {
  struct Case {
    std::string id;
    std::optional<std::string> seg;
  } cases[] = {{"abc-1_2.3~", "abc-1_2.3~"}, {"a/b", "a%2Fb"},    {"a?b#c d", "a%3Fb%23c%20d"}, {"ä", "%C3%A4"},
               {"", std::nullopt},           {".", std::nullopt}, {"..", std::nullopt},         {"...", "..."}};
  // Letters, digits and -_.~ stay as they are, other bytes are percent-encoded byte by byte, and
  // empty, "." and ".." are refused because they would not name a segment.
  for (const auto& c : cases) {
    auto s = api::path_segment(c.id);
    if (c.seg) EXPECT_EQ(*s, *c.seg);
    else EXPECT_EQ(s.error().kind(), AppError::Kind::InvalidInput);
  }
  FakeServer server;
  ClientRig rig(server.base_url());
  rig.sign_in(server);
  // The id holds a slash, which must reach the server escaped inside one segment.
  server.add_recording({{"id", "x/y"}});
  auto r = rig.client->get_recording("x/y");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server.requests().back().target, "/v1/recordings/x%2Fy");
  EXPECT_EQ(rig.client->get_summary("..").error().kind(), AppError::Kind::InvalidInput);
  // The ".." id is refused before sending, so only get_recording's request is recorded.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvel
