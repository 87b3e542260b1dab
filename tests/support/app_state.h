// An AppState for command tests: a real database and settings in `dir`, and a server client that
// trusts the test CA, keeps its tokens in `store` and talks to `base_url`.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "session_store/backend.h"
#include "state.h"

namespace quorvel::testing {

std::shared_ptr<AppState> make_app_state(const std::filesystem::path& dir, const std::string& base_url,
                                         std::shared_ptr<session_store::CredentialBackend> store);

}  // namespace quorvel::testing
