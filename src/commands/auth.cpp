/*
 * Implements the auth commands: requesting and verifying a magic link, reporting the session, and
 * two sign-outs. Every server call runs under AppState::api's mutex, and token writes also hold
 * the client's refresh lock, so no refresh can store a pair in the middle of a sign-in or
 * sign-out. Verifying stores the new tokens and then queues again the recordings that
 * db::recordings::requeue_auth_stranded returns. The wipe runs each step even after failures. It
 * deletes the database rows only once the leftover files are listed on disk, and it reports the
 * first error.
 */
#include "auth.h"

#include <fmt/format.h>

#include <algorithm>

#include "../api/client.h"
#include "../db/pool.h"
#include "../db/recordings.h"
#include "../localfiles.h"
#include "../logging.h"
#include "../session_store/session.h"

namespace quorvel::commands::auth {
namespace {

// The signed-out answer has the same three keys as a signed-in one, with user and tenant null, so
// the page reads one shape either way.
Json signed_out() {
  Json j = Json::object();
  j["authenticated"] = false;
  j["user"] = nullptr;
  j["tenant"] = nullptr;
  return j;
}

// Revokes the refresh token at the server when one is held; a failure only warns.
// Caller holds AppState::api and the refresh lock.
void revoke(const api::ApiClient& client, const AppState& state) {
  // With no refresh token there is nothing to revoke at the server, but the caller still forgets
  // the local tokens.
  auto rt = state.refresh_token.get();
  if (!rt) return;
  // Logging and going on lets the local tokens be forgotten even when the server refuses the
  // revoke or cannot be reached.
  if (auto r = client.logout(*rt); !r) logging::warn(kTarget, "auth.logout.revoke_failed", {{"error", r.error()}});
}

// Revoke, then forget both tokens, under AppState::api and the refresh lock, so no refresh can
// store a pair in between; then the api-key cell is emptied.
VoidResult sign_out_tokens(AppState& state, bool drop_api_key) {
  std::lock_guard api_lock(state.api->mu);
  const api::ApiClient& client = *state.api->value;
  VoidResult result;
  {
    auto refresh_lock = client.lock_refresh();
    revoke(client, state);
    const auto& store = client.store();
    // The access token is forgotten first. The refresh token is forgotten only if that worked, and
    // the api key only if both did. A failure stops the chain and is returned, which leaves the
    // api-key cell untouched.
    result = session_store::forget_access_token(store, state.access_token);
    if (result) result = session_store::forget_refresh_token(store, state.refresh_token);
    // The removal's own result is discarded, so failing to remove a stored api key does not fail
    // the sign-out.
    if (result && drop_api_key) (void)session_store::remove_kind(store, session_store::TokenKind::ApiKey);
  }
  if (!result) return result;
  client.api_key().set(std::nullopt);
  return {};
}

}  // namespace

Json auth_tenant_json(const api::TenantOut& tenant) {
  Json t = Json::object();
  t["id"] = tenant.id;
  t["name"] = tenant.name;
  return t;
}

Json auth_user_json(const api::UserOut& user, const api::TenantOut& tenant) {
  Json u = Json::object();
  u["id"] = user.id;
  u["email"] = user.email;
  // A user without a name gets an explicit null, so the displayName key is always present.
  u["displayName"] = user.name ? Json(*user.name) : Json(nullptr);
  u["tenant"] = auth_tenant_json(tenant);
  return u;
}

VoidResult auth_request_magic_link(AppState& state, const std::string& email) {
  std::lock_guard lk(state.api->mu);
  // Only the request is sent; no token or state changes until the link is verified.
  return state.api->value->request_magic_link(email);
}

Result<Json> auth_verify_magic_link(AppState& state, const std::string& token) {
  std::lock_guard lk(state.api->mu);
  const api::ApiClient& client = *state.api->value;
  auto answer = client.verify_magic_link(token);
  // A refused token stores nothing and leaves any existing tokens as they were.
  if (!answer) return fail(answer.error());
  {
    auto refresh_lock = client.lock_refresh();
    // The expiry and both tokens are set under the refresh lock, so no refresh can run between
    // setting the expiry and storing the pair.
    client.set_expiry(answer->expires_in);
    auto stored = session_store::store_tokens(client.store(), state.access_token, state.refresh_token,
                                              answer->access_token, answer->refresh_token);
    // A storage failure fails the sign-in even though the server accepted the token.
    if (!stored) return fail(stored.error());
  }
  // Requeueing runs only after the tokens are stored. Its failures only warn, because the sign-in
  // itself has already succeeded.
  auto ids = db::recordings::requeue_auth_stranded(state.db);
  if (!ids) {
    logging::warn(kTarget, "auth.verify.requeue_scan_failed", {{"error", ids.error()}});
  } else {
    // Each id is queued on its own, and one failed enqueue does not stop the rest.
    for (const auto& id : *ids)
      if (auto q = upload::queue_recording(state.upload_queue, id); !q)
        logging::warn(kTarget, "auth.verify.requeue_enqueue_failed", {{"error", q.error()}});
  }
  return auth_user_json(answer->user, answer->tenant);
}

Result<Json> auth_status(AppState& state) {
  // Without a stored access token the answer is signed-out, with no server call.
  if (!state.access_token.get()) return signed_out();
  std::lock_guard lk(state.api->mu);
  auto me = state.api->value->me();
  if (!me) {
    // A rejected session reads as signed-out rather than as an error; any other error kind rejects
    // the call.
    if (me.error().kind() == AppError::Kind::NotAuthenticated) return signed_out();
    return fail(me.error());
  }
  Json j = Json::object();
  j["authenticated"] = true;
  j["user"] = auth_user_json(me->user, me->tenant);
  j["tenant"] = auth_tenant_json(me->tenant);
  return j;
}

// Passing false keeps a stored api key; only the wipe removes it.
VoidResult auth_logout(AppState& state) { return sign_out_tokens(state, false); }

Result<Json> auth_logout_and_wipe(AppState& state, platform::FileSystem& files) {
  // A wipe runs every step; the first failure is reported once all of them ran.
  std::optional<AppError> first_error;
  auto note = [&](const AppError& e) {
    if (!first_error) first_error = e;
  };

  (void)upload::request_shutdown(state.upload_queue);

  std::vector<std::string> paths;
  // If the paths cannot be read the list stays empty, and only the folder sweep below can still
  // reach those files.
  if (auto p = db::recordings::list_local_paths(state.db); p) paths = std::move(*p);
  else note(p.error());

  uint64_t soft_deleted = 0;
  if (auto n = db::recordings::tombstone_all(state.db); n) soft_deleted = *n;
  else note(n.error());

  // Passing true makes the wipe also remove a stored api key and empty the api-key cell.
  if (auto r = sign_out_tokens(state, true); !r) note(r.error());

  uint64_t files_removed = 0;
  std::vector<std::filesystem::path> left;
  for (const auto& p : paths)
    files_removed += localfiles::remove_recording_files(db::recordings::wav_file(state.db, p).string(), &left, files);
  // The recordings folder is then swept for files the row list did not reach, and its failures are
  // added to `left` as well.
  files_removed += localfiles::sweep_orphans(state.data_dir / "recordings", {}, &left, files);
  // The number of pruned logs goes only to the log line below.
  const uint64_t logs_removed = localfiles::prune_logs(state.data_dir / "logs", 1, files);
  // The rows go below, so what is left is listed for the starts to come, which delete it and never
  // take it for a recording of whoever signs in next.
  std::sort(left.begin(), left.end());
  left.erase(std::unique(left.begin(), left.end()), left.end());  // the sweep tried them again
  bool listed = true;
  // Leftover files fail the wipe even though every step ran. The message gives their count and
  // adds the note about the next start only when the list was written.
  if (!left.empty()) {
    listed = localfiles::note_wipe_leftovers(state.data_dir, left, files);
    note(AppError::io(
        fmt::format("Abgemeldet und lokale Daten gelöscht, aber {} Audiodatei(en) konnten nicht entfernt werden.{}",
                    left.size(), listed ? " Sie werden beim nächsten Start entfernt." : "")));
  }

  // Only once the list is on the disk: until then the tombstones are what keeps those files from
  // being taken for recordings.
  uint64_t rows_deleted = 0;
  // If the list could not be written, the rows stay as tombstones and rows_deleted stays 0.
  if (listed) {
    if (auto n = db::recordings::delete_all(state.db); n) rows_deleted = *n;
    else note(n.error());
  }

  logging::info(kTarget, "auth.logout_and_wipe",
                {{"soft_deleted", soft_deleted},
                 {"rows_deleted", rows_deleted},
                 {"files_removed", files_removed},
                 {"logs_removed", logs_removed}});
  // Any noted error rejects the whole call, so in that case the counts appear only in the log
  // line.
  if (first_error) return fail(*first_error);
  Json j = Json::object();
  // This counts hard-deleted rows, not tombstoned ones, so it is 0 when the leftover list could
  // not be written.
  j["recordingsRemoved"] = rows_deleted;
  j["filesRemoved"] = files_removed;
  return j;
}

// Each body decodes its arguments first, and when they do not decode it answers the refusal
// instead of running.
void register_commands(Registry& r) {
  r.add("auth_request_magic_link",
        [](shell::AppHandle&, const std::shared_ptr<AppState>& state, Args& args, const shell::Reply& reply) {
          auto email = args.req_string("email");
          if (refused(args, reply)) return;
          answer_unit(reply, auth_request_magic_link(*state, *email));
        });
  r.add("auth_verify_magic_link",
        [](shell::AppHandle&, const std::shared_ptr<AppState>& state, Args& args, const shell::Reply& reply) {
          auto token = args.req_string("token");
          if (refused(args, reply)) return;
          answer(reply, auth_verify_magic_link(*state, *token));
        });
  r.add("auth_status", [](shell::AppHandle&, const std::shared_ptr<AppState>& state, Args&, const shell::Reply& reply) {
    answer(reply, auth_status(*state));
  });
  r.add("auth_logout", [](shell::AppHandle&, const std::shared_ptr<AppState>& state, Args&, const shell::Reply& reply) {
    answer_unit(reply, auth_logout(*state));
  });
  // No file system is passed, so the wipe uses the default from the header.
  r.add("auth_logout_and_wipe", [](shell::AppHandle&, const std::shared_ptr<AppState>& state, Args&,
                                   const shell::Reply& reply) { answer(reply, auth_logout_and_wipe(*state)); });
}

}  // namespace quorvel::commands::auth
