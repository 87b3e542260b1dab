// The records the server sends and the strict decoding of each: required keys present, no
// declared key twice, exact types, undeclared keys skipped, optional keys accept null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../json.h"

namespace quorvel::api {

struct UserOut {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::string role;
  bool is_active = false;
};

struct TenantOut {
  std::string id;
  std::string name;
  std::string slug;
};

struct TokenResponse {
  std::string access_token;
  int64_t expires_in = 0;
  std::string refresh_token;
  int64_t refresh_expires_in = 0;
  std::string token_type = "bearer";
  UserOut user;
  TenantOut tenant;
};

struct MeResponse {
  UserOut user;
  TenantOut tenant;
};

struct HandoverUrl {
  std::string url;
  int64_t expires_in_seconds = 0;
};

struct AudioInfo {
  std::optional<int64_t> duration_seconds;
  int64_t size_bytes = 0;
  std::string format;
};

struct RecordingResource {
  std::string id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> title;
  std::string state;
  std::string language;
  std::string source_type;
  AudioInfo audio;
  bool transcript_available = false;
  bool summary_available = false;
  std::optional<std::string> error_message;
  std::optional<Json> extra_metadata;
};

struct RecordingListResponse {
  std::vector<RecordingResource> items;
  std::optional<std::string> next_cursor;
};

struct RecordingEnvelope {
  RecordingResource recording;
};

struct SummaryOut {
  std::string content_markdown;
  Json content_structured;
  std::string model_used;
  std::string prompt_version;
  bool is_edited = false;
};

struct SummaryEnvelope {
  SummaryOut summary;
};

struct AskTurnIn {
  std::string question;
  std::string answer;
};

struct AskCitationOut {
  std::string recording_id;
  std::string recording_title;
  std::optional<std::string> mandant;
  std::optional<std::string> speaker;
  double start = 0;
  double end = 0;
  std::string quote;
};

struct AskOut {
  std::string answer;
  std::vector<AskCitationOut> citations;
  int64_t retrieved = 0;
};

struct ConsentListResponse {
  std::vector<std::string> names;
};

struct SpeakerProfileListResponse {
  std::vector<std::string> display_names;
};

struct VoiceRecognitionOut {
  bool enabled = false;
  bool available = false;
};

// Any JSON value, as the consent add answer is read.
struct AnyJson {
  Json value;
};

// Decoders over one object; false (with r.error() set) when the object does not decode.
bool decode(json::ObjectReader& r, UserOut& out);
bool decode(json::ObjectReader& r, TenantOut& out);
bool decode(json::ObjectReader& r, TokenResponse& out);
bool decode(json::ObjectReader& r, MeResponse& out);
bool decode(json::ObjectReader& r, HandoverUrl& out);
bool decode(json::ObjectReader& r, AudioInfo& out);
bool decode(json::ObjectReader& r, RecordingResource& out);
bool decode(json::ObjectReader& r, RecordingListResponse& out);
bool decode(json::ObjectReader& r, RecordingEnvelope& out);
bool decode(json::ObjectReader& r, SummaryOut& out);
bool decode(json::ObjectReader& r, SummaryEnvelope& out);
bool decode(json::ObjectReader& r, AskTurnIn& out);
bool decode(json::ObjectReader& r, AskCitationOut& out);
bool decode(json::ObjectReader& r, AskOut& out);
bool decode(json::ObjectReader& r, ConsentListResponse& out);
bool decode(json::ObjectReader& r, SpeakerProfileListResponse& out);
bool decode(json::ObjectReader& r, VoiceRecognitionOut& out);

// Decodes a whole body text as one record; nullopt when it is not one.
template <class T>
std::optional<T> decode_body(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  auto root = json::ObjectReader::root(*doc);
  if (!root) return std::nullopt;
  T out;
  if (!decode(*root, out) || !root->ok()) return std::nullopt;
  return out;
}

template <>
inline std::optional<AnyJson> decode_body<AnyJson>(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  return AnyJson{std::move(doc->value)};
}

// A 2xx answer whose body is not looked at: any text, an empty one included.
struct IgnoredBody {};

template <>
inline std::optional<IgnoredBody> decode_body<IgnoredBody>(std::string_view) {
  return IgnoredBody{};
}

}  // namespace quorvel::api
