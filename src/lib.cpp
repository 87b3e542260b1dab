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
  auto http = api::HttpClient::create({.extra_ca_pem = platform.extra_ca_pem});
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
  std::fflush(stdout);
  _exit(code);
}

shell::SetupResult setup(shell::AppHandle& app) {
  auto platform = app.state<Platform>();

  // 1. data folder
  auto dir = app.app_data_dir();
  if (!dir) return tl::unexpected("resolve app_data_dir: " + dir.error().text());
  const fs::path data_dir = *dir;

  // 2. the three folders
  for (const fs::path& p : {data_dir, data_dir / "recordings", data_dir / "logs"}) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return tl::unexpected(AppError::from_io(ec).text());
  }

  // One instance per data folder: a second one would recover the first one's live recording.
  if (auto l = acquire_instance_lock(data_dir); !l) return tl::unexpected(l.error().text());

  // 3. logging
  logging::install(data_dir / "logs");

  // 4.
  logging::info(kTargetLib, "quorvel.startup", {{"app_data_dir", data_dir.string()}});
  // What a killed update install left is cleared off the window's path.
  if (auto up = app.state<updater::Updater>())
    Runtime::spawn([up] { up->remove_leftovers_at_start(); }, "qv-update-tidy");

  // 5. database
  auto pool = db::open(data_dir / "quorvel.db");
  if (!pool) return tl::unexpected("initialize SQLite pool: " + pool.error().display());

  // 6. settings
  auto settings_store = std::make_shared<settings::SettingsStore>(*pool);
  auto loaded = settings_store->load_all();
  if (!loaded) return tl::unexpected("load settings: " + loaded.error().display());
  const settings::Settings settings = *loaded;

  // 7. start-up maintenance
  run_startup_maintenance(*pool, data_dir, settings);

  // 8. stored sign-in
  session_store::RestoredSession session;
  if (auto restored = session_store::restore(platform->credentials); restored) {
    session = std::move(*restored);
  } else {
    logging::warn(kTargetLib, "keychain.load_failed", {{"error", restored.error()}});
  }

  // 9. token cells
  auto state = std::make_shared<AppState>();
  state->data_dir = data_dir;
  state->db = *pool;
  state->settings = settings_store;
  state->access_token = session_store::TokenCell::new_with(session.jwt);
  state->refresh_token = session_store::TokenCell::new_with(session.refresh_token);

  // 10. server address
  std::string api_base = settings.api_base_url;
  if (auto v = settings::urls::validate_base_url(settings.api_base_url, "API-URL"); v) {
    api_base = *v;
  } else {
    api_base = settings::Settings::default_().api_base_url;
    logging::warn(kTargetLib, "settings.api_base_url_rejected",
                  {{"configured", settings.api_base_url}, {"error", v.error()}, {"fallback", api_base}});
  }

  // 11. server client
  api::ClientOptions client_opts;
  client_opts.store = platform->credentials;
  client_opts.clock = platform->clock;
  client_opts.http.extra_ca_pem = platform->extra_ca_pem;
  auto client = api::ApiClient::create(api_base, state->access_token, state->refresh_token, std::move(client_opts));
  if (!client) return tl::unexpected("build api client: " + client.error().display());
  state->api = std::make_shared<Guarded<std::unique_ptr<api::ApiClient>>>();
  state->api->value = std::make_unique<api::ApiClient>(std::move(*client));

  // 12. upload worker
  state->upload_queue = upload::worker::start(*pool, state->api->value->clone(),
                                              settings.auto_delete_local_after_upload, &app, platform->upload_gate);

  // 13. re-queue of uploads stranded by an expired session
  if (state->access_token.get()) startup_requeue_auth_stranded(state->db, state->upload_queue);

  // 14. shared state
  state->recording = std::make_shared<audio::RecordingSlot>();
  app.manage(state);

  // 15. tray
  auto tray_state = tray::create_tray(app);
  if (!tray_state) return tl::unexpected(tray_state.error());

  // 16. its listeners, and the state the focus hook finds
  tray::register_event_listeners(app, *tray_state);
  app.manage(*tray_state);

  // 17. global shortcut
  if (auto r = app.register_shortcut(kRecordingShortcut); !r)
    logging::warn(kTargetLib, "shortcut.register.failed", {{"error", r.error().text()}});

  (void)platform;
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
  shell::AppHandle* appp = &app;
  Runtime::spawn([appp, body = hit->spawned, cmd, args = std::move(args), duplicates, reply = std::move(reply)]() {
    auto state = appp->state<AppState>();
    if (!state) {
      reply(false, Json(fmt::format("state not managed for field `state` on command `{}`", cmd)));
      return;
    }
    commands::Args a(cmd, args, &duplicates);
    body(*appp, state, a, reply);
  });
  return true;
}

void on_global_shortcut(shell::AppHandle& app, const shell::Shortcut& s, shell::ShortcutState st) {
  if (!(s == kRecordingShortcut)) return;
  if (st != shell::ShortcutState::Pressed) return;
  shell::AppHandle* appp = &app;
  Runtime::spawn([appp] {
    auto state = appp->state<AppState>();
    if (!state) return;
    if (auto r = commands::recording::toggle(*appp); !r)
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
