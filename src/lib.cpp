#include "lib.h"

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "api/client.h"
#include "audio/slot.h"
#include "commands/auth.h"
#include "commands/command.h"
#include "commands/dashboard.h"
#include "commands/library/library.h"
#include "commands/recording.h"
#include "commands/settings.h"
#include "commands/system.h"
#include "context/context.h"
#include "db/db.h"
#include "instance_lock.h"
#include "logging.h"
#include "logging_setup.h"
#include "platform/file.h"
#include "runtime.h"
#include "session_store/session.h"
#include "settings/store.h"
#include "settings/urls.h"
#include "startup.h"
#include "state.h"
#include "tray.h"
#include "updater/make_updater.h"
#include "upload/worker.h"

namespace quorvel {
namespace fs = std::filesystem;
using logging::kTargetLib;

namespace {

[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

// Builds the context on a thread with an 8 MiB stack, as the page's table can be large.
context::AppContext build_context_on_big_stack() {
  struct Ctx {
    Result<context::AppContext> r = fail(AppError::internal("context not built"));
  } c;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t th;
  auto fn = [](void* p) -> void* {
    static_cast<Ctx*>(p)->r = context::generated_context(context::embedded_asset_table());
    return nullptr;
  };
  if (pthread_create(&th, &attr, fn, &c) != 0) fatal("failed to spawn the context thread");
  pthread_attr_destroy(&attr);
  pthread_join(th, nullptr);
  if (!c.r) {
    std::fprintf(stderr, "failed to build the application context: %s\n", c.r.error().display().c_str());
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(*c.r);
}

// The shell's updater over its own HTTPS client, with the context's endpoint and key (a test
// platform may name others); without one the update commands say so.
std::shared_ptr<updater::Updater> make_shell_updater(const Platform& platform, const context::AppContext& ctx) {
  auto http = api::HttpClient::create({.extra_ca_pem = platform.extra_ca_pem, .proxy = platform.proxy});
  if (!http) {
    std::fprintf(stderr, "updater unavailable: %s\n", http.error().display().c_str());
    return nullptr;
  }
  updater::UpdaterOptions o;
  o.http = *http;
  if (!ctx.updater.endpoints.empty()) o.endpoint = ctx.updater.endpoints.front();
  o.public_key = ctx.updater.pubkey;
  if (!platform.update_endpoint.empty()) o.endpoint = platform.update_endpoint;
  if (!platform.update_public_key.empty()) o.public_key = platform.update_public_key;
  if (!platform.install_root.empty()) {
    o.paths.root = platform.install_root;
  } else {
    // The program itself: it can update only the copy it was started from.
    std::error_code ec;
    o.running_program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) o.running_program = std::filesystem::path();
  }
  auto u = updater::make_updater(std::move(o));
  if (!u) {
    std::fprintf(stderr, "updater unavailable: %s\n", u.error().c_str());
    return nullptr;
  }
  return std::shared_ptr<updater::Updater>(std::move(*u));
}

// The data folder with its folders for recordings and logs; the error is the folder's I/O text.
tl::expected<void, std::string> create_data_folders(const fs::path& data_dir) {
  for (const fs::path& p : {data_dir, data_dir / "recordings", data_dir / "logs"}) {
    std::error_code ec;
    const bool made = fs::create_directories(p, ec);
    if (ec) return tl::unexpected(AppError::from_io(ec).text());
    // A folder just made is kept through a power cut only once its parent is synced; the files
    // written into it later rely on it. A failure here shows again in those files' own syncs.
    if (made) (void)platform::sync_folder(p.parent_path());
  }
  return {};
}

// The configured server address when it is valid, else the default one (logged).
std::string api_base_url(const settings::Settings& settings) {
  auto v = settings::urls::validate_base_url(settings.api_base_url, "API-URL");
  if (v) return *v;
  std::string fallback = settings::Settings::default_().api_base_url;
  logging::warn(kTargetLib, "settings.api_base_url_rejected",
                {{"configured", settings.api_base_url}, {"error", v.error()}, {"fallback", fallback}});
  return fallback;
}

}  // namespace

void run(std::unique_ptr<shell::Shell> shell, Platform platform) {
  register_commands();
  shell->manage(std::make_shared<Platform>(std::move(platform)));
  shell->install(shell::Handlers{
      .setup = [](shell::AppHandle& app) { return setup(app); },
      .invoke = [](shell::AppHandle& app, const std::string& cmd, Json args, const std::set<std::string>& dups,
                   shell::Reply reply) { return invoke_handler(app, cmd, std::move(args), dups, std::move(reply)); },
      .window_event = [](shell::AppHandle& app, const std::string& label,
                         const shell::WindowEvent& ev) { on_window_event(app, label, ev); },
      .shortcut = [](shell::AppHandle& app, const shell::Shortcut& s,
                     shell::ShortcutState st) { on_global_shortcut(app, s, st); },
  });
  context::AppContext ctx = build_context_on_big_stack();
  if (auto up = make_shell_updater(*shell->state<Platform>(), ctx)) shell->manage(std::move(up));
  if (auto b = shell->build(ctx); !b) fatal("error while running Quorvel: " + b.error().display());
  int code = shell->run_loop();
  // Nothing else runs on the way out; the database file itself is to hold what was committed.
  if (auto state = shell->state<AppState>(); state && state->db) {
    if (auto r = state->db->checkpoint(); !r) logging::warn(kTargetLib, "db.checkpoint_failed", {{"error", r.error()}});
  }
  std::fflush(stdout);
  _exit(code);
}

shell::SetupResult setup(shell::AppHandle& app) {
  auto platform = app.state<Platform>();

  auto dir = app.app_data_dir();
  if (!dir) return tl::unexpected("resolve app_data_dir: " + dir.error().text());
  const fs::path data_dir = *dir;
  if (auto made = create_data_folders(data_dir); !made) return tl::unexpected(made.error());

  // One instance per data folder: a second one would recover the first one's live recording.
  if (auto l = acquire_instance_lock(data_dir); !l) return tl::unexpected(l.error().text());

  logging::install(data_dir / "logs");
  logging::info(kTargetLib, "quorvel.startup", {{"app_data_dir", data_dir.string()}});
  // What a killed update install left is cleared off the window's path.
  if (auto up = app.state<updater::Updater>())
    Runtime::spawn([up] { up->remove_leftovers_at_start(); }, "qv-update-tidy");

  auto pool = db::open(data_dir / "quorvel.db");
  if (!pool) return tl::unexpected("initialize SQLite pool: " + pool.error().display());

  auto settings_store = std::make_shared<settings::SettingsStore>(*pool);
  auto loaded = settings_store->load_all();
  if (!loaded) return tl::unexpected("load settings: " + loaded.error().display());
  const settings::Settings settings = *loaded;

  // Repairs what the last run left before anything else uses the database.
  run_startup_maintenance(*pool, data_dir, settings);

  // The stored sign-in; when it cannot be read the program starts signed out.
  session_store::RestoredSession session;
  if (auto restored = session_store::restore(platform->credentials); restored) {
    session = std::move(*restored);
  } else {
    logging::warn(kTargetLib, "keychain.load_failed", {{"error", restored.error()}});
  }

  // The shared state, holding the stored sign-in's tokens.
  auto state = std::make_shared<AppState>();
  state->data_dir = data_dir;
  state->db = *pool;
  state->settings = settings_store;
  state->access_token = session_store::TokenCell::new_with(session.jwt);
  state->refresh_token = session_store::TokenCell::new_with(session.refresh_token);

  // The server client, on the configured address or the default one.
  api::ClientOptions client_opts;
  client_opts.store = platform->credentials;
  client_opts.clock = platform->clock;
  client_opts.http.extra_ca_pem = platform->extra_ca_pem;
  client_opts.http.proxy = platform->proxy;
  auto client =
      api::ApiClient::create(api_base_url(settings), state->access_token, state->refresh_token, std::move(client_opts));
  if (!client) return tl::unexpected("build api client: " + client.error().display());
  state->api = std::make_shared<Guarded<std::unique_ptr<api::ApiClient>>>();
  state->api->value = std::make_unique<api::ApiClient>(std::move(*client));

  state->upload_queue = upload::worker::start(*pool, state->api->value->clone(),
                                              settings.auto_delete_local_after_upload, &app, platform->upload_gate);
  // With a session: uploads that an expired one stranded go back to the worker.
  if (state->access_token.get()) startup_requeue_auth_stranded(state->db, state->upload_queue);

  // From here on the commands find the state.
  state->recording = std::make_shared<audio::RecordingSlot>();
  app.manage(state);

  auto tray_state = tray::create_tray(app);
  if (!tray_state) return tl::unexpected(tray_state.error());
  tray::register_event_listeners(app, *tray_state);
  // The focus hook finds the tray's state from here on.
  app.manage(*tray_state);

  // Without the shortcut the tray still starts and stops recordings.
  if (auto r = app.register_shortcut(kRecordingShortcut); !r)
    logging::warn(kTargetLib, "shortcut.register.failed", {{"error", r.error().text()}});
  return {};
}

bool invoke_handler(shell::AppHandle& app, const std::string& cmd, Json args, const std::set<std::string>& duplicates,
                    shell::Reply reply) {
  const auto& entries = commands::registry().entries;
  const commands::Registry::Entry* hit = nullptr;
  for (const auto& e : entries)
    if (e.name.size() == cmd.size() && e.name == cmd) {
      hit = &e;
      break;
    }
  if (!hit) return false;
  if (hit->inline_body) {
    commands::Args a(cmd, args, &duplicates);
    hit->inline_body(app, a, reply);
    return true;
  }
  // The handle lives until the process ends, so the task may hold it by reference.
  Runtime::spawn([&app, body = hit->spawned, cmd, args = std::move(args), duplicates, reply = std::move(reply)]() {
    auto state = app.state<AppState>();
    if (!state) {
      reply(false, Json(fmt::format("state not managed for field `state` on command `{}`", cmd)));
      return;
    }
    commands::Args a(cmd, args, &duplicates);
    body(app, state, a, reply);
  });
  return true;
}

void on_global_shortcut(shell::AppHandle& app, const shell::Shortcut& s, shell::ShortcutState st) {
  if (!(s == kRecordingShortcut)) return;
  if (st != shell::ShortcutState::Pressed) return;
  Runtime::spawn([&app] {
    auto state = app.state<AppState>();
    if (!state) return;
    if (auto r = commands::recording::toggle(app); !r)
      logging::warn(kTargetLib, "shortcut.toggle.failed", {{"error", r.error()}});
  });
}

void on_window_event(shell::AppHandle& app, const std::string& label, const shell::WindowEvent& ev) {
  if (ev.kind != shell::WindowEventKind::Focused || !ev.focused || label != "main") return;
  // Before set-up has created the tray there is nothing to clear.
  if (auto t = app.state<tray::TrayState>()) tray::clear_error_on_focus(t);
}

void register_commands() {
  static bool done = false;
  if (done) return;
  done = true;
  commands::system::register_commands(commands::registry());
  commands::settings::register_commands(commands::registry());
  commands::auth::register_commands(commands::registry());
  commands::dashboard::register_commands(commands::registry());
  commands::recording::register_commands(commands::registry());
  commands::library::register_commands(commands::registry());
}

}  // namespace quorvel
