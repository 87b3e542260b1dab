// AppState: the one shared state of the host, assembled by set-up and handed to every command.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "session_store/token_cell.h"
#include "upload/queue.h"

namespace quorvel {
namespace db {
class Pool;
}
namespace settings {
class SettingsStore;
}
namespace api {
class ApiClient;
}
namespace audio {
struct RecordingSlot;  // mutex + optional ActiveRecording
}

// A value behind a mutex that a worker may hold across blocking I/O (never the main thread).
template <class T>
struct Guarded {
  std::mutex mu;
  T value;
};

struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<Guarded<std::unique_ptr<api::ApiClient>>> api;
  session_store::TokenCell access_token;
  session_store::TokenCell refresh_token;
  std::shared_ptr<audio::RecordingSlot> recording;
  upload::UploadQueue upload_queue;
};

}  // namespace quorvel
