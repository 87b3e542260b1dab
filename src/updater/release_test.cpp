/*
 * Tests the update-check functions with tables of cases: endpoint filling and its https rule,
 * strict reading of the server's answer, and matching a signed comment against the offered version
 * and this system. Failing cases are recognised by a fragment of the German error text they must
 * contain.
 */
#include "updater/release.h"

#include <gtest/gtest.h>

namespace quorvel::updater {
namespace {

TEST(UpdateCheck, EndpointIsFilledAndMustBeHttps) {
  auto url =
      fill_endpoint("https://u.example/api/update/check?platform={{target}}&arch={{arch}}&current={{current_version}}",
                    "linux", "x86_64", "0.1.123");
  ASSERT_TRUE(url);
  // All three placeholders are filled in one call, and these values pass through percent_encode
  // unchanged.
  EXPECT_EQ(*url, "https://u.example/api/update/check?platform=linux&arch=x86_64&current=0.1.123");
  // Values cannot add query parameters of their own.
  EXPECT_EQ(*fill_endpoint("https://u.example/?c={{current_version}}", "linux", "x", "1.0.0+a&b=c"),
            "https://u.example/?c=1.0.0%2Ba%26b%3Dc");
  // A plain http template is refused even though substitution would succeed.
  EXPECT_FALSE(fill_endpoint("http://u.example/?p={{target}}", "linux", "x86_64", "0.1.123"));
  EXPECT_FALSE(fill_endpoint("{{target}}://u.example/", "https", "x86_64", "0.1.123"));
}

TEST(UpdateCheck, AnswerIsReadStrictly) {
  const std::string sig = "dW50cnVzdGVk";  // any base64 passes here; the install checks it
  auto good = parse_release(200,
                            R"({"version":"0.2.0","notes":"Neu","pub_date":"2026-12-01T10:00:00Z",)"
                            R"("url":"https://u.example/q.tar","signature":")" +
                                sig + R"(","extra":1})",
                            "0.1.123");
  ASSERT_TRUE(good) << good.error();
  ASSERT_TRUE(*good);
  EXPECT_EQ((*good)->current_version, "0.1.123");
  EXPECT_EQ((*good)->version, "0.2.0");
  EXPECT_EQ((*good)->body, "Neu");
  EXPECT_EQ((*good)->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*good)->url, "https://u.example/q.tar");
  EXPECT_EQ((*good)->signature, sig);
  // Unknown fields are accepted, and the whole parsed document stays available through raw_json.
  EXPECT_EQ((*good)->raw_json["extra"], 1);

  // A null notes counts as absent, and absent notes and pub_date both become empty strings.
  auto bare =
      parse_release(200, R"({"version":"0.1.124","notes":null,"url":"https://u/q","signature":"QUJD"})", "0.1.123");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->body, "");
  EXPECT_EQ((*bare)->date, "");

  // Nothing to offer.
  for (auto [status, body] : std::vector<std::pair<long, std::string>>{
           {204, ""},
           {200, R"({"version":"0.1.123","url":"https://u/q","signature":"QUJD"})"},
           {200, R"({"version":"0.1.122","url":"https://u/q","signature":"QUJD"})"},
           {200, R"({"version":"0.1.123-rc.1","url":"https://u/q","signature":"QUJD"})"}}) {
    // Against 0.1.123, a 204, the same version, an older version and the running version's own
    // pre-release all parse but offer nothing, since 0.1.123-rc.1 ranks below 0.1.123.
    auto r = parse_release(status, body, "0.1.123");
    ASSERT_TRUE(r) << body << ": " << r.error();
    EXPECT_FALSE(*r) << body;
  }

  struct Bad {
    long status;
    const char* body;
    const char* says;
  };
  // Each bad answer names the part it fails on. The cases are a status other than 200 or 204,
  // invalid or trailing JSON, a non-object root, a missing or mistyped field, a repeated key, a
  // non-version string, an http url, a signature that is empty or not base64, and notes of the
  // wrong type.
  const Bad bad[] = {
      {500, "", "Status 500"},
      {404, "{}", "Status 404"},
      {200, "", "ungültig"},
      {200, "{\"version\":", "ungültig"},
      {200, R"(["0.2.0"])", "ungültig"},
      {200, R"({"url":"https://u/q","signature":"QUJD"})", "`version`"},
      {200, R"({"version":2,"url":"https://u/q","signature":"QUJD"})", "`version`"},
      {200, R"({"version":"0.2.0","version":"0.3.0","url":"https://u/q","signature":"QUJD"})",
       "duplicate field `version`"},
      {200, R"({"version":"latest","url":"https://u/q","signature":"QUJD"})", "Versionsnummer"},
      {200, R"({"version":"0.2.0","url":"http://u/q","signature":"QUJD"})", "`url`"},
      {200, R"({"version":"0.2.0","signature":"QUJD"})", "`url`"},
      {200, R"({"version":"0.2.0","url":"https://u/q","signature":"not base64!"})", "`signature`"},
      {200, R"({"version":"0.2.0","url":"https://u/q","signature":""})", "`signature`"},
      {200, R"({"version":"0.2.0","url":"https://u/q","signature":"QUJD","notes":5})", "`notes`"},
      {200, "{\"version\":\"0.2.0\",\"url\":\"https://u/q\",\"signature\":\"QUJD\"} trailing", "ungültig"},
  };
  for (const auto& b : bad) {
    auto r = parse_release(b.status, b.body, "0.1.123");
    ASSERT_FALSE(r) << b.body;
    EXPECT_NE(r.error().find(b.says), std::string::npos) << b.body << " -> " << r.error();
  }
}

TEST(UpdateCheck, SignedCommentMustNameTheOfferedReleaseForThisSystem) {
  struct Case {
    const char* comment;
    const char* says;  // nullptr: accepted
  };
  // The second case mixes tabs and a double space with unrelated words and still passes. The rest
  // cover a wrong version, a build suffix, another architecture or platform, missing or repeated
  // names, commas used as separators, and a capitalised key.
  const Case cases[] = {
      {"version:0.2.0 platform:linux arch:x86_64", nullptr},
      {"timestamp:1800000000\tarch:x86_64\tversion:0.2.0  platform:linux file:q.tar hashed", nullptr},
      {"version:0.1.124 platform:linux arch:x86_64", "für die Version \"0.1.124\" signiert, nicht für \"0.2.0\""},
      {"version:0.2.0+build.1 platform:linux arch:x86_64", "für die Version \"0.2.0+build.1\""},
      {"version:0.2.0 platform:linux arch:aarch64",
       "für linux/aarch64 signiert, nicht für dieses System (linux/x86_64)"},
      {"version:0.2.0 platform:windows arch:x86_64", "für windows/x86_64 signiert"},
      {"timestamp:1800000000\tfile:quorvel.tar\thashed", "nicht eindeutig"},
      {"", "nicht eindeutig"},
      {"version:0.2.0 platform:linux", "nicht eindeutig"},
      {"version:0.2.0 platform:linux arch:x86_64 version:0.1.124", "nicht eindeutig"},
      {"version:0.2.0,platform:linux,arch:x86_64", "nicht eindeutig"},
      {"Version:0.2.0 platform:linux arch:x86_64", "nicht eindeutig"},
  };
  for (const auto& c : cases) {
    auto r = check_signed_release(c.comment, "0.2.0", "linux", "x86_64");
    if (!c.says) {
      EXPECT_TRUE(r) << c.comment << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.comment;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.comment << " -> " << r.error();
  }
}

}  // namespace
}  // namespace quorvel::updater
