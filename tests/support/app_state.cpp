#include "support/app_state.h"

#include "api/client.h"
#include "db/db.h"
#include "settings/store.h"
#include "support/test_pki.h"
#include "upload/queue.h"

namespace quorvel::testing {

std::shared_ptr<AppState> make_app_state(const std::filesystem::path& dir, const std::string& base_url,
                                         std::shared_ptr<session_store::CredentialBackend> store) {
  auto state = std::make_shared<AppState>();
  state->data_dir = dir;
  std::filesystem::create_directories(dir / "recordings");
  std::filesystem::create_directories(dir / "logs");
  state->db = *db::open(dir / "quorvel.db");
  state->settings = std::make_shared<settings::SettingsStore>(state->db);
  api::ClientOptions o;
  o.store = std::move(store);
  o.http.extra_ca_pem = test_pki().ca_text();
  // Only a deliberately stalled answer runs into this; it keeps that case short. Answers of the
  // local test server take milliseconds even on a loaded machine.
  o.http.timeout_ms = 10'000;
  state->api = std::make_shared<Guarded<std::unique_ptr<api::ApiClient>>>();
  state->api->value = std::make_unique<api::ApiClient>(
      *api::ApiClient::create(base_url, state->access_token, state->refresh_token, std::move(o)));
  state->upload_queue = upload::make_queue();
  return state;
}

}  // namespace quorvel::testing
