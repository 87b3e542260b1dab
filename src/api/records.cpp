#include "records.h"

namespace quorvel::api {
namespace {

using json::ObjectReader;

// A key with a default: absent gives the default, null is a wrong type.
bool default_bool(ObjectReader& r, const char* key, bool def) {
  const Json& o = r.raw();
  auto it = o.find(key);
  if (it != o.end() && it->is_null()) {
    r.refuse(key, std::string("invalid type: null for `") + key + "`");
    return def;
  }
  return r.opt_bool(key).value_or(def);
}

std::string default_string(ObjectReader& r, const char* key, const char* def) {
  const Json& o = r.raw();
  auto it = o.find(key);
  if (it != o.end() && it->is_null()) {
    r.refuse(key, std::string("invalid type: null for `") + key + "`");
    return def;
  }
  return r.opt_string(key).value_or(def);
}

template <class T>
bool nested(ObjectReader& r, const char* key, T& out) {
  auto sub = r.req_object(key);
  if (!sub) return false;
  if (!decode(*sub, out) || !sub->ok()) {
    r.refuse(key, sub->error().value_or(std::string("invalid `") + key + "`"));
    return false;
  }
  return true;
}

template <class T>
bool list_of(ObjectReader& r, const char* key, std::vector<T>& out) {
  auto items = r.req_object_array(key);
  if (!items) return false;
  out.clear();
  out.reserve(items->size());
  for (auto& item : *items) {
    T v;
    if (!decode(item, v) || !item.ok()) {
      r.refuse(key, item.error().value_or(std::string("invalid item of `") + key + "`"));
      return false;
    }
    out.push_back(std::move(v));
  }
  return true;
}

template <class T>
void take(std::optional<T>&& v, T& out) {
  if (v) out = std::move(*v);
}

}  // namespace

bool decode(ObjectReader& r, UserOut& out) {
  take(r.req_string("id"), out.id);
  take(r.req_string("email"), out.email);
  out.name = r.opt_string("name");
  take(r.req_string("role"), out.role);
  take(r.req_bool("is_active"), out.is_active);
  return r.ok();
}

bool decode(ObjectReader& r, TenantOut& out) {
  take(r.req_string("id"), out.id);
  take(r.req_string("name"), out.name);
  take(r.req_string("slug"), out.slug);
  return r.ok();
}

bool decode(ObjectReader& r, TokenResponse& out) {
  take(r.req_string("access_token"), out.access_token);
  take(r.req_i64("expires_in"), out.expires_in);
  take(r.req_string("refresh_token"), out.refresh_token);
  take(r.req_i64("refresh_expires_in"), out.refresh_expires_in);
  out.token_type = default_string(r, "token_type", "bearer");
  nested(r, "user", out.user);
  nested(r, "tenant", out.tenant);
  return r.ok();
}

bool decode(ObjectReader& r, MeResponse& out) {
  nested(r, "user", out.user);
  nested(r, "tenant", out.tenant);
  return r.ok();
}

bool decode(ObjectReader& r, HandoverUrl& out) {
  take(r.req_string("url"), out.url);
  take(r.req_i64("expires_in_seconds"), out.expires_in_seconds);
  return r.ok();
}

bool decode(ObjectReader& r, AudioInfo& out) {
  out.duration_seconds = r.opt_i64("duration_seconds");
  take(r.req_i64("size_bytes"), out.size_bytes);
  take(r.req_string("format"), out.format);
  return r.ok();
}

bool decode(ObjectReader& r, RecordingResource& out) {
  take(r.req_string("id"), out.id);
  take(r.req_string("created_at"), out.created_at);
  take(r.req_string("updated_at"), out.updated_at);
  out.title = r.opt_string("title");
  take(r.req_string("state"), out.state);
  take(r.req_string("language"), out.language);
  take(r.req_string("source_type"), out.source_type);
  nested(r, "audio", out.audio);
  out.transcript_available = default_bool(r, "transcript_available", false);
  out.summary_available = default_bool(r, "summary_available", false);
  out.error_message = r.opt_string("error_message");
  out.extra_metadata = r.opt_any("extra_metadata");
  return r.ok();
}

bool decode(ObjectReader& r, RecordingListResponse& out) {
  list_of(r, "items", out.items);
  out.next_cursor = r.opt_string("next_cursor");
  return r.ok();
}

bool decode(ObjectReader& r, RecordingEnvelope& out) {
  nested(r, "recording", out.recording);
  return r.ok();
}

bool decode(ObjectReader& r, SummaryOut& out) {
  take(r.req_string("content_markdown"), out.content_markdown);
  // Required, but null is a value here.
  const Json& o = r.raw();
  auto it = o.find("content_structured");
  if (it == o.end()) {
    r.refuse("content_structured", "missing field `content_structured`");
  } else if (it->is_null()) {
    (void)r.opt_any("content_structured");  // still refuses the key given twice
    out.content_structured = nullptr;
  } else {
    take(r.req_any("content_structured"), out.content_structured);
  }
  take(r.req_string("model_used"), out.model_used);
  take(r.req_string("prompt_version"), out.prompt_version);
  out.is_edited = default_bool(r, "is_edited", false);
  return r.ok();
}

bool decode(ObjectReader& r, SummaryEnvelope& out) {
  nested(r, "summary", out.summary);
  return r.ok();
}

bool decode(ObjectReader& r, AskTurnIn& out) {
  take(r.req_string("question"), out.question);
  take(r.req_string("answer"), out.answer);
  return r.ok();
}

bool decode(ObjectReader& r, AskCitationOut& out) {
  take(r.req_string("recording_id"), out.recording_id);
  take(r.req_string("recording_title"), out.recording_title);
  out.mandant = r.opt_string("mandant");
  out.speaker = r.opt_string("speaker");
  take(r.req_f64("start"), out.start);
  take(r.req_f64("end"), out.end);
  take(r.req_string("quote"), out.quote);
  return r.ok();
}

bool decode(ObjectReader& r, AskOut& out) {
  take(r.req_string("answer"), out.answer);
  list_of(r, "citations", out.citations);
  take(r.req_i64("retrieved"), out.retrieved);
  return r.ok();
}

namespace {
struct NameItem {
  std::string v;
};
struct DisplayNameItem {
  std::string v;
};
bool decode(ObjectReader& r, NameItem& out) {
  take(r.req_string("name"), out.v);
  return r.ok();
}
bool decode(ObjectReader& r, DisplayNameItem& out) {
  take(r.req_string("display_name"), out.v);
  return r.ok();
}
}  // namespace

bool decode(ObjectReader& r, ConsentListResponse& out) {
  std::vector<NameItem> items;
  if (list_of(r, "items", items))
    for (auto& i : items) out.names.push_back(std::move(i.v));
  return r.ok();
}

bool decode(ObjectReader& r, SpeakerProfileListResponse& out) {
  std::vector<DisplayNameItem> items;
  if (list_of(r, "items", items))
    for (auto& i : items) out.display_names.push_back(std::move(i.v));
  return r.ok();
}

bool decode(ObjectReader& r, VoiceRecognitionOut& out) {
  take(r.req_bool("enabled"), out.enabled);
  take(r.req_bool("available"), out.available);
  return r.ok();
}

}  // namespace quorvel::api
