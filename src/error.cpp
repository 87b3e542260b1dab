/*
 * Builds AppError values and turns them into their outward forms: the code name, the display text
 * and the JSON sent on the wire. The io helpers fold the system's message and error number into
 * the text and keep the number apart in os_error.
 */
#include "error.h"

#include <fmt/format.h>
#include <cstring>

namespace quorvel {

AppError AppError::api_http(std::string t, int status, std::string server_code) {
  AppError e(Kind::ApiError, std::move(t));
  e.http_status_ = status;
  e.server_code_ = std::move(server_code);
  return e;
}

// The GNU strerror_r may return a text of its own instead of filling buf, so the returned pointer
// is used rather than buf; errno 2 gives "No such file or directory (os error 2)".
std::string AppError::io_text(int errno_value) {
  char buf[256];
  const char* msg = strerror_r(errno_value, buf, sizeof buf);  // GNU variant
  return fmt::format("{} (os error {})", msg, errno_value);
}

AppError AppError::from_io(int errno_value) { return from_io(std::string(), errno_value); }

// The context is joined with no separator, so the caller ends it with its own ": " or similar.
AppError AppError::from_io(std::string context, int errno_value) {
  AppError e = io(std::move(context) + io_text(errno_value));
  e.os_error_ = errno_value;
  return e;
}

// Only the generic and system categories carry an errno value; any other category keeps just its
// message and has no os_error.
AppError AppError::from_io(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return from_io(ec.value());
  return io(ec.message());
}

const char* AppError::code() const {
  switch (kind_) {
    case Kind::NotAuthenticated: return "NotAuthenticated";
    case Kind::AudioDeviceUnavailable: return "AudioDeviceUnavailable";
    case Kind::ApiError: return "ApiError";
    case Kind::InvalidInput: return "InvalidInput";
    case Kind::DatabaseError: return "DatabaseError";
    case Kind::IoError: return "IoError";
    case Kind::NotSupportedOnPlatform: return "NotSupportedOnPlatform";
    case Kind::Internal: return "Internal";
    case Kind::Terminal: return "Terminal";
    case Kind::ProxyRefused: return "ProxyRefused";
  }
  // Reached only for a kind_ outside the enumerators.
  return "Internal";
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::NotAuthenticated: return "Not authenticated";
    case Kind::AudioDeviceUnavailable: return "Audio device not available: " + text_;
    case Kind::ApiError: return "Core API error: " + text_;
    case Kind::InvalidInput: return text_;
    case Kind::DatabaseError: return "Database error: " + text_;
    case Kind::IoError: return "IO error: " + text_;
    case Kind::NotSupportedOnPlatform: return "Not supported on this platform";
    case Kind::Internal: return "Internal error: " + text_;
    case Kind::Terminal: return text_;
    case Kind::ProxyRefused: return "Proxy refused: " + text_;
  }
  return text_;
}

// ordered_json keeps code before message; the message is left out for the two kinds without text
// and kept even when it is empty.
nlohmann::ordered_json AppError::wire() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code();
  if (has_text()) j["message"] = text_;
  return j;
}

}  // namespace quorvel
