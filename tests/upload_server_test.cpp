// Upload jobs over real libcurl against the fake HTTPS server: the file and parts it receives, and
// the end state for each kind of answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "support/api_fixture.h"
#include "support/connect_proxy.h"
#include "support/manual_clock.h"
#include "support/ogg_parse.h"
#include "support/upload_fakes.h"
#include "upload/job.h"

namespace quorvel::upload {
namespace {

using quorvel::testing::FakeServer;
using quorvel::testing::Scripted;
using testing::kConsent;

const char* kFailedResource =
    R"({"recording":{"id":"srv-1","created_at":"x","updated_at":"x","state":"failed","language":"de",
        "source_type":"desktop","audio":{"format":"ogg","size_bytes":1},"error_message":null}})";

const std::string kIdempotencyKey = "0190a0b0-0000-7000-8000-0000000000bb";

std::filesystem::path write_bytes(const std::filesystem::path& p, size_t n) {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(64 * 1024, 'x');
  for (size_t done = 0; done < n; done += chunk.size()) out.write(chunk.data(), std::min(chunk.size(), n - done));
  return p;
}

struct ServerRig {
  FakeServer server;
  test::ManualClock clock{true};
  quorvel::testing::ClientRig client;
  testing::Db db;
  testing::RecordingApp app;
  UploadContext ctx;

  // A client with 5 s limits, asking `proxy` for its proxy when given; the job's waits pass at once
  // unless `waits_held`, when the test moves the clock.
  explicit ServerRig(std::shared_ptr<const platform::ProxyResolver> proxy = nullptr, bool waits_held = false)
      : clock(!waits_held), client(server.base_url(), [&](api::ClientOptions& o) {
          o.http.timeout_ms = 5'000;
          o.upload_stall_timeout_s = 5;
          o.http.proxy = proxy;
        }) {
    client.sign_in(server);
    ctx.db = db.pool;
    ctx.api = client_upload_api(*client.client);
    ctx.app = &app;
    ctx.clock = &clock;
  }
};

TEST(UploadOverHttps, TheServerGetsOneOggOpusFileUnderTheLocalId) {
  ServerRig rig;
  rig.server.set_polls_until_completed(3);
  const std::string id = "0190a0b0-0000-7000-8000-0000000000aa";
  rig.db.add(id, "recorded", R"({"consent":{"status":"confirmed"}})", 2, 16000 * 3 + 100);
  worker::process_recording(rig.ctx, id);

  EXPECT_EQ(rig.db.row(id).state.text(), "completed");
  const auto remote = rig.db.row(id).remote_id;
  ASSERT_TRUE(remote);
  EXPECT_TRUE(rig.server.recording(*remote));
  EXPECT_EQ(rig.server.count("GET /v1/recordings/{id}"), 3u);
  auto ups = rig.server.requests_to("POST /v1/recordings");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].header("X-Idempotency-Key"), id);
  std::map<std::string, quorvel::testing::SeenPart> parts;
  for (const auto& p : ups[0].parts) parts[p.name] = p;
  EXPECT_EQ(parts["audio"].filename, id + ".ogg");
  EXPECT_EQ(parts["audio"].content_type, "audio/ogg");
  EXPECT_EQ(parts["title"].content, "Titel");
  EXPECT_EQ(parts["metadata"].content, R"({"audio_layout":"mic_system","consent":{"status":"confirmed"}})");
  EXPECT_EQ(parts["language"].content, "de");
  EXPECT_EQ(parts["source_type"].content, "desktop");

  // 3 s of stereo at 16 kHz, one sample lost to the resampler: 150 full packets and a padded tail.
  const auto& audio = parts["audio"].content;
  auto ogg = testsupport::ogg::parse(std::vector<uint8_t>(audio.begin(), audio.end()));
  ASSERT_TRUE(ogg) << ogg.error();
  ASSERT_EQ(ogg->packets.size(), 2u + 151u);
  EXPECT_EQ(ogg->packets[0].data.size(), 19u);
  EXPECT_EQ(std::string(ogg->packets[0].data.begin(), ogg->packets[0].data.begin() + 8), "OpusHead");
  EXPECT_EQ(ogg->packets[0].data[9], 2);  // channels
  EXPECT_EQ(ogg->packets[1].data.size(), 23u);
  EXPECT_EQ(ogg->pages.front().flags, testsupport::ogg::kBeginOfStream);
  EXPECT_EQ(ogg->pages.back().flags & testsupport::ogg::kEndOfStream, testsupport::ogg::kEndOfStream);
  EXPECT_EQ(ogg->pages.back().granule, 151 * 960);
  for (const auto& p : ogg->pages) EXPECT_EQ(p.serial, 0x51554F52u);
  EXPECT_FALSE(std::filesystem::exists(rig.db.wav_path(id)));
  EXPECT_EQ(rig.app.log(),
            (std::vector<std::string>{"recording:uploaded \"" + id + "\"", "recording:processed \"" + id + "\""}));
}

TEST(UploadOverHttps, EachServerAnswerEndsInItsState) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Scripted>> scripts;
    bool consent_required;
    std::string state;
    std::optional<std::string> error;
    size_t stored;  // recordings the server holds at the end
  } cases[] = {
      {"500 once", {{"POST /v1/recordings", {.status = 500, .body = "kaputt"}}}, false, "completed", std::nullopt, 1},
      {"dropped mid-answer",
       {{"POST /v1/recordings", {.status = 201, .drop_mid_body = true}}},
       false,
       "completed",
       std::nullopt,
       1},
      {"empty answer", {{"GET /v1/recordings/{id}", {.status = 200, .body = ""}}}, false, "completed", std::nullopt, 1},
      {"401 and refused refresh",
       {{"POST /v1/recordings", {.status = 401}}, {"POST /v1/auth/refresh", {.status = 401}}},
       false,
       "failed",
       "auth_expired",
       0},
      {"404",
       {{"POST /v1/recordings", {.status = 404, .body = R"({"error":{"code":"NOT_FOUND","message":"weg"}})"}}},
       false,
       "failed",
       "Aufnahme ist auf dem Server nicht mehr vorhanden",
       0},
      {"422 with a code",
       {{"POST /v1/recordings",
         {.status = 422, .body = R"({"error":{"code":"VALIDATION_ERROR","message":"zu kurz"}})"}}},
       false,
       "failed",
       "Core API error: HTTP 422 Unprocessable Entity: VALIDATION_ERROR: zu kurz",
       0},
      {"consent required", {}, true, "awaiting_consent", std::nullopt, 0},
      {"processing failed",
       {{"GET /v1/recordings/{id}", {.status = 200, .body = kFailedResource}}},
       false,
       "failed",
       "core api reported failed",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRig rig;
    for (const auto& [route, s] : c.scripts) rig.server.script(route, s);
    rig.server.set_consent_required(c.consent_required);
    rig.db.add("r", "recorded", kConsent);
    worker::process_recording(rig.ctx, "r");
    const auto row = rig.db.row("r");
    EXPECT_EQ(row.state.text(), c.state);
    EXPECT_EQ(row.error_message, c.error);
    size_t stored = 0;
    for (int i = 1; i <= 20; ++i) stored += rig.server.recording("srv-" + std::to_string(i)).has_value();
    EXPECT_EQ(stored, c.stored);
  }
}

// An hour of audio on a slow uplink takes longer than any fixed limit; only a transfer that stops
// moving is given up. The limits here are scaled down: 1 s of stall, where the program allows 120 s.
TEST(UploadOverHttps, AnUploadIsBoundByAStallNotByItsLength) {
  test::TempDir dir;
  const auto file = write_bytes(dir / "long.ogg", 1'500'000);
  struct Case {
    const char* name;
    size_t bytes_per_s;  // how fast the server reads the body; 0: not at all
    bool ok;
  } cases[] = {
      {"keeps moving for five times the limit", 300'000, true},
      {"stalls", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(FakeServer::Options{.receive_buffer_bytes = 16 * 1024});
    quorvel::testing::ClientRig rig(server.base_url(), [](api::ClientOptions& o) { o.upload_stall_timeout_s = 1; });
    rig.sign_in(server);
    server.pace_body("POST /v1/recordings", c.bytes_per_s);
    const auto began = std::chrono::steady_clock::now();
    auto up = rig.client->upload_recording(file, std::nullopt, std::nullopt, kIdempotencyKey);
    ASSERT_EQ(up.has_value(), c.ok) << (up ? std::string() : up.error().text());
    if (c.ok) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
      EXPECT_EQ(server.requests_to("POST /v1/recordings").at(0).parts.at(0).content.size(), 1'500'000u);
    } else {
      EXPECT_EQ(up.error().text().rfind("send: Operation too slow", 0), 0u) << up.error().text();
    }
  }
}

// On a slow uplink the kernel takes megabytes of the file long before the server has them. Counted as
// sent, they left nothing moving on the stall counter while the server was still reading, and the
// upload was cut off. Scaled down by 60 from 2 MB at 4 kB/s against the program's 120 s: 2 s without
// anything reaching the server ends an upload, and the server reads at 240 kB/s.
TEST(UploadOverHttps, ASlowUplinkCountsWhatTheServerReceived) {
  test::TempDir dir;
  const auto file = write_bytes(dir / "hour.ogg", 2'000'000);
  struct Case {
    const char* name;
    size_t bytes_per_s;  // how fast the server reads the body; 0: it stops after the first piece
    bool ok;
  } cases[] = {
      {"keeps moving", 240'000, true},
      {"stops reading", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(FakeServer::Options{.receive_buffer_bytes = 16 * 1024});
    quorvel::testing::ClientRig rig(server.base_url(), [](api::ClientOptions& o) { o.upload_stall_timeout_s = 2; });
    rig.sign_in(server);
    server.pace_body("POST /v1/recordings", c.bytes_per_s);
    const auto began = std::chrono::steady_clock::now();
    auto up = rig.client->upload_recording(file, std::nullopt, std::nullopt, kIdempotencyKey);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(up.has_value(), c.ok) << (up ? std::string() : up.error().text());
    if (c.ok) {
      EXPECT_GE(took, std::chrono::seconds(8));  // the server's pace was in effect
      ASSERT_EQ(server.count("POST /v1/recordings"), 1u);
      EXPECT_EQ(server.requests_to("POST /v1/recordings")[0].parts.at(0).content.size(), 2'000'000u);
    } else {
      EXPECT_EQ(up.error().text().rfind("send: Operation too slow", 0), 0u) << up.error().text();
      EXPECT_GE(took, std::chrono::seconds(2));
      EXPECT_LT(took, std::chrono::seconds(50));  // the server itself gives up at 60 s
    }
  }
}

// After the whole upload, the answer must be complete within its own limit (the program's 60 s,
// 2 s here), even where it keeps the stall limit from ending it.
TEST(UploadOverHttps, AnAnswerThatTricklesEndsAtTheAnswerLimit) {
  test::TempDir dir;
  const auto file = write_bytes(dir / "short.ogg", 300'000);
  struct Case {
    const char* name;
    Scripted answer;
  } cases[] = {
      {"trickles at 10 bytes a second", {.status = 201, .trickle_bytes_per_s = 10}},
      {"never begins", {.status = 201, .delay_ms = 55'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<FakeServer>();
    quorvel::testing::ClientRig rig(server->base_url(), [](api::ClientOptions& o) {
      o.upload_stall_timeout_s = 600;
      o.upload_answer_timeout_s = 2;
    });
    rig.sign_in(*server);
    server->script("POST /v1/recordings", c.answer);
    const auto began = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] {
      return rig.client->upload_recording(file, std::nullopt, std::nullopt, kIdempotencyKey);
    });
    if (pending.wait_for(std::chrono::seconds(45)) != std::future_status::ready) {
      ADD_FAILURE() << "no end after 45 s";
      server.reset();  // ends the answer, and with it the upload
    }
    auto up = pending.get();
    ASSERT_FALSE(up);
    EXPECT_NE(up.error().text().find("Operation timed out: the answer took longer than 2 seconds"), std::string::npos)
        << up.error().text();
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  }
}

// An office's proxy takes the upload as fast as it comes and forwards it over a slow line: our own
// socket has nothing left to send while the server is still receiving. Scaled down from 150 s of
// audio through a proxy that holds 1 MB and forwards 4 kB/s: 120 kB through one that holds 96 kB and
// forwards 24 kB/s, 2 s limits, and 8 kB/s as the slowest line waited for (15 s for this body).
TEST(UploadOverHttps, AnUploadThroughASlowProxyIsWaitedForAndASilentServerStillEnds) {
  test::TempDir dir;
  const auto file = write_bytes(dir / "proxied.ogg", 120'000);
  struct Case {
    const char* name;
    std::optional<Scripted> answer;
    bool ok;
  } cases[] = {
      {"the server answers once it has the body", std::nullopt, true},
      {"the server never answers", Scripted{.status = 201, .delay_ms = 55'000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel::testing::ConnectProxy proxy;
    proxy.pace_uploads(96 * 1024, 24'000);
    auto server = std::make_unique<FakeServer>();
    quorvel::testing::ClientRig rig(server->base_url(), [&](api::ClientOptions& o) {
      o.upload_stall_timeout_s = 2;
      o.upload_answer_timeout_s = 2;
      o.upload_slowest_line_bytes_per_s = 8'000;
      o.http.proxy = std::make_shared<quorvel::testing::FixedProxy>(proxy.url());
    });
    rig.sign_in(*server);
    if (c.answer) server->script("POST /v1/recordings", *c.answer);
    const auto began = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] {
      return rig.client->upload_recording(file, std::nullopt, std::nullopt, kIdempotencyKey);
    });
    if (pending.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << "no end after 90 s";
      server.reset();
    }
    auto up = pending.get();
    ASSERT_EQ(up.has_value(), c.ok) << (up ? std::string() : up.error().text());
    EXPECT_GE(proxy.tunnels(), 1u);
    if (c.ok) {
      ASSERT_EQ(server->count("POST /v1/recordings"), 1u);
      EXPECT_EQ(server->requests_to("POST /v1/recordings")[0].parts.at(0).content.size(), 120'000u);
    } else {
      EXPECT_NE(up.error().text().find("Operation timed out: the answer took longer than 2 seconds"), std::string::npos)
          << up.error().text();
      EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    }
  }
}

// The connection phase has its own limit: without a total time-out an upload must not wait for a
// handshake that never ends.
TEST(UploadOverHttps, AHandshakeThatNeverEndsFailsAtTheConnectionLimit) {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(sock, 4), 0);  // the kernel accepts; nobody ever answers the TLS hello
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  quorvel::testing::ClientRig rig(url, [](api::ClientOptions& o) {
    o.http.connect_timeout_ms = 1'000;
    o.upload_stall_timeout_s = 600;
  });
  rig.access.set("A1");
  const auto began = std::chrono::steady_clock::now();
  auto up =
      rig.client->upload_recording(quorvel::testing::test_pki().ca_pem, std::nullopt, std::nullopt, kIdempotencyKey);
  close(sock);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text().rfind("send: ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
}

// "Too Many Requests", and "Service Unavailable" with the server's own wait, are waits: the job
// retries after the time the server names, within its retry budget, and the row never fails.
TEST(UploadOverHttps, TooManyRequestsWaitsTheServersTime) {
  using std::chrono::seconds;
  const std::string upload = "POST /v1/recordings", poll = "GET /v1/recordings/{id}";
  auto busy = [](int status, std::optional<std::string> retry_after) {
    Scripted s{.status = status, .body = R"({"error":{"code":"RATE_LIMITED","message":"langsam"}})"};
    if (retry_after) s.headers = {{"Retry-After", *retry_after}};
    return s;
  };
  struct Case {
    const char* name;
    std::string route;
    Scripted script;
    seconds waited;
  } cases[] = {
      {"429 with seconds", upload, busy(429, "42"), seconds(42)},
      {"429 without a wait", upload, busy(429, std::nullopt), seconds(5)},
      {"429 with a wait that is no wait", upload, busy(429, "bald"), seconds(5)},
      // The client's clock reads Friday, 15 Jan 2027 08:00:00 GMT.
      {"503 with a date", upload, busy(503, "Fri, 15 Jan 2027 08:01:30 GMT"), seconds(90)},
      {"503 asking for no wait", upload, busy(503, "0"), seconds(5)},
      {"503 asking for a thousand days", upload, busy(503, "86400000"), seconds(3600)},
      {"429 on the status request", poll, busy(429, "30"), seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRig rig;
    rig.server.script(c.route, c.script);
    rig.db.add("r", "recorded", kConsent);
    worker::process_recording(rig.ctx, "r");
    const auto row = rig.db.row("r");
    EXPECT_EQ(row.state.text(), "completed");
    EXPECT_EQ(row.error_message, std::nullopt);
    EXPECT_EQ(rig.clock.slept(), c.waited);
    EXPECT_EQ(rig.server.count(c.route), 2u);
  }
}

// A proxy that asks for a password refuses the tunnel: the server saw nothing, so the row stays
// retryable, and the recording goes up once the proxy lets it through.
TEST(UploadOverHttps, AProxysRefusalLeavesTheUploadRetryable) {
  quorvel::testing::ConnectProxy proxy;
  proxy.refuse(407, 1);
  ServerRig rig(std::make_shared<quorvel::testing::FixedProxy>(proxy.url()));
  rig.db.add("r", "recorded", kConsent);
  worker::process_recording(rig.ctx, "r");
  const auto row = rig.db.row("r");
  EXPECT_EQ(row.state.text(), "completed");
  EXPECT_EQ(row.error_message, std::nullopt);
  EXPECT_EQ(rig.clock.slept(), std::chrono::seconds(5));
  EXPECT_EQ(rig.server.count("POST /v1/recordings"), 1u);
  EXPECT_GE(proxy.connects(), 2u);
}

// A proxy that keeps refusing: the row, still on its way, names the proxy's refusal (the library
// lists it as uploading with that text) from the first failed attempt on, and loses it once the
// proxy lets the upload through.
TEST(UploadOverHttps, ARowRefusedByTheProxySaysSoUntilItGoesThrough) {
  quorvel::testing::ConnectProxy proxy;
  ServerRig rig(std::make_shared<quorvel::testing::FixedProxy>(proxy.url()), true);
  proxy.refuse(407);
  rig.db.add("r", "recorded", kConsent);
  auto job = std::async(std::launch::async, [&] { worker::process_recording(rig.ctx, "r"); });
  EXPECT_TRUE(rig.clock.wait_for_waiters(1));  // the job waits for its next try
  const auto held = rig.db.row("r");
  EXPECT_EQ(held.state.text(), "uploading");
  const std::string shown = held.error_message.value_or("");
  EXPECT_EQ(shown.rfind("Der Proxy dieses Computers hat die Verbindung zum Server abgelehnt (", 0), 0u) << shown;
  EXPECT_NE(shown.find("407"), std::string::npos) << shown;
  proxy.refuse(0, 0);
  rig.clock.advance(std::chrono::seconds(5));
  if (job.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no end after 60 s";
    rig.clock.advance(std::chrono::hours(48));
  }
  job.get();
  const auto row = rig.db.row("r");
  EXPECT_EQ(row.state.text(), "completed");
  EXPECT_EQ(row.error_message, std::nullopt);
  EXPECT_EQ(rig.server.count("POST /v1/recordings"), 1u);
}

}  // namespace
}  // namespace quorvel::upload
