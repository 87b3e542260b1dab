// AppState: the one shared state of the host, assembled by set-up and handed to every command.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "session_store/token_cell.h"
#include "time.h"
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

// The recordings whose metadata the page is still editing. A view that saved a running recording's
// metadata may have a change on its way when something outside the page stops it, so a consented
// recording's upload waits for the page's last word about it.
struct PageEdits {
  std::mutex mu;
  std::set<std::string> editing;  // running; the page saved its metadata and has not said its last word
  // Stopped and consented; its upload waits for that word, until the time it uploads without it.
  std::map<std::string, timeutil::SteadyTime> held;
  std::condition_variable_any changed;  // a hold began or ended
  // The one wait for those words, started with the first hold. Last, so that it is stopped and
  // joined before the rest goes.
  std::jthread waiter;

  // Ends the wait before its clock goes; what is held stays held.
  void stop_waiting() {
    std::jthread w;
    {
      std::lock_guard lk(mu);
      w = std::move(waiter);
    }
  }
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
  std::shared_ptr<PageEdits> page_edits = std::make_shared<PageEdits>();
};

}  // namespace quorvel
