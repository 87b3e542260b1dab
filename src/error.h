// The one error type of the host, with its display text and the wire form sent to the page.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

namespace quorvel {

class AppError {
 public:
  enum class Kind {
    NotAuthenticated,
    AudioDeviceUnavailable,
    ApiError,
    InvalidInput,
    DatabaseError,
    IoError,
    NotSupportedOnPlatform,
    Internal,
    Terminal,
    // The proxy of this computer refused the request or could not be reached: the server saw
    // nothing, so the request may go again once the proxy lets it through.
    ProxyRefused,
  };

  static AppError not_authenticated() { return AppError(Kind::NotAuthenticated, {}); }
  static AppError audio_device_unavailable(std::string t) { return {Kind::AudioDeviceUnavailable, std::move(t)}; }
  static AppError api(std::string t) { return {Kind::ApiError, std::move(t)}; }
  // An ApiError that remembers the HTTP status and the server's error code, so callers decide on
  // those rather than on substrings of the text.
  static AppError api_http(std::string t, int status, std::string server_code = {});
  static AppError invalid_input(std::string t) { return {Kind::InvalidInput, std::move(t)}; }
  static AppError database(std::string t) { return {Kind::DatabaseError, std::move(t)}; }
  static AppError io(std::string t) { return {Kind::IoError, std::move(t)}; }
  static AppError not_supported() { return AppError(Kind::NotSupportedOnPlatform, {}); }
  static AppError internal(std::string t) { return {Kind::Internal, std::move(t)}; }
  static AppError terminal(std::string t) { return {Kind::Terminal, std::move(t)}; }
  static AppError proxy_refused(std::string t) { return {Kind::ProxyRefused, std::move(t)}; }

  // DatabaseError carrying the SQL layer's own message.
  static AppError from_db_error(std::string message) { return database(std::move(message)); }
  // IoError carrying "<system message> (os error N)"; it remembers N.
  static AppError from_io(int errno_value);
  static AppError from_io(const std::error_code& ec);
  // The same after a context, "<context><system message> (os error N)".
  static AppError from_io(std::string context, int errno_value);
  // The "<system message> (os error N)" text alone, for callers that wrap it in another variant.
  static std::string io_text(int errno_value);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const char* code() const;
  bool has_text() const { return kind_ != Kind::NotAuthenticated && kind_ != Kind::NotSupportedOnPlatform; }

  std::optional<int> http_status() const { return http_status_; }
  // The system's error number of an IoError made from one, so callers need not read the text.
  std::optional<int> os_error() const { return os_error_; }
  const std::string& server_code() const { return server_code_; }
  // The wait the server asked for with Retry-After, when its answer named a usable one.
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }
  AppError& set_retry_after(std::optional<std::chrono::seconds> wait) {
    retry_after_ = wait;
    return *this;
  }

  std::string display() const;
  nlohmann::ordered_json wire() const;

  bool operator==(const AppError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  AppError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::optional<int> http_status_;
  std::string server_code_;
  std::optional<int> os_error_;
  std::optional<std::chrono::seconds> retry_after_;
};

template <class T>
using Result = tl::expected<T, AppError>;
using VoidResult = tl::expected<void, AppError>;

inline tl::unexpected<AppError> fail(AppError e) { return tl::unexpected<AppError>(std::move(e)); }

}  // namespace quorvel
