/*
 * Checks AppError's outward forms: each kind's display text and JSON wire form, the system text
 * and number that from_io builds, and the status and server code that api_http keeps.
 */
#include "error.h"

#include <gtest/gtest.h>

#include "json.h"

namespace quorvel {
namespace {

TEST(AppError, DisplayAndWireForms) {
  struct Case {
    AppError e;
    const char* display;
    const char* wire;
  };
  // The empty InvalidInput case shows that a kind with text still sends "message" when it is
  // empty, while NotAuthenticated and NotSupportedOnPlatform send only the code.
  const Case cases[] = {
      {AppError::not_authenticated(), "Not authenticated", R"({"code":"NotAuthenticated"})"},
      {AppError::audio_device_unavailable("no mic"), "Audio device not available: no mic",
       R"({"code":"AudioDeviceUnavailable","message":"no mic"})"},
      {AppError::api("send: x"), "Core API error: send: x", R"({"code":"ApiError","message":"send: x"})"},
      {AppError::invalid_input(""), "", R"({"code":"InvalidInput","message":""})"},
      {AppError::from_db_error("database is locked"), "Database error: database is locked",
       R"({"code":"DatabaseError","message":"database is locked"})"},
      {AppError::io("gone"), "IO error: gone", R"({"code":"IoError","message":"gone"})"},
      {AppError::not_supported(), "Not supported on this platform", R"({"code":"NotSupportedOnPlatform"})"},
      {AppError::internal("open url: x"), "Internal error: open url: x",
       R"({"code":"Internal","message":"open url: x"})"},
      {AppError::terminal("HTTP 404: Not Found"), "HTTP 404: Not Found",
       R"({"code":"Terminal","message":"HTTP 404: Not Found"})"},
      {AppError::proxy_refused("send: x"), "Proxy refused: send: x", R"({"code":"ProxyRefused","message":"send: x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(json::dump(c.e.wire()), c.wire);
  }
}

TEST(AppError, FromIoCarriesSystemTextAndNumber) {
  EXPECT_EQ(AppError::from_io(2).text(), "No such file or directory (os error 2)");
  // permission_denied belongs to the generic category, so it takes the errno path and its number,
  // 13, appears in the text.
  EXPECT_EQ(AppError::from_io(std::make_error_code(std::errc::permission_denied)).display(),
            "IO error: Permission denied (os error 13)");
}

TEST(AppError, ApiErrorKeepsStatusAndServerCode) {
  // The status and server code are read back from their own fields; the wire form still shows only
  // the code and the message.
  auto e = AppError::api_http("HTTP 422: Unprocessable Entity: CONSENT_REQUIRED", 422, "CONSENT_REQUIRED");
  EXPECT_EQ(e.http_status(), 422);
  EXPECT_EQ(e.server_code(), "CONSENT_REQUIRED");
  EXPECT_EQ(json::dump(e.wire()),
            R"({"code":"ApiError","message":"HTTP 422: Unprocessable Entity: CONSENT_REQUIRED"})");
}

}  // namespace
}  // namespace quorvel
