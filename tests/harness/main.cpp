// quorvel-harness: the real run/setup path with the headless shell, driven by JSON lines.
//   stdin:  {"id":N,"cmd":"name","args":{...}}      stdout: {"id":N,"ok":V} | {"id":N,"err":V}
//   every emitted event:                            stdout: {"event":"name","payload":V}
//   a line that holds no JSON object:               stdout: {"error":"invalid call: <why>"}
//   "harness:*" commands drive the headless shell; end of input or harness:quit exits with 0.
//   --hold-uploads keeps the upload worker from taking rows on until harness:release_uploads.
#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "harness_platform.h"
#include "json.h"
#include "lib.h"
#include "shell/builtins.h"
#include "shell/headless/headless_shell.h"
#include "upload/worker.h"

using quorvel::Json;

namespace {

// With --hold-uploads: the upload worker waits for harness:release_uploads.
std::shared_ptr<quorvel::upload::worker::StartGate> upload_gate;

std::mutex out_mu;
void out_line(const Json& j) {
  std::string s = quorvel::json::dump(j);
  std::lock_guard lk(out_mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void usage(const char* msg) {
  std::fprintf(stderr,
               "quorvel-harness: %s\nusage: quorvel-harness --data-dir DIR [--audio pulse|fake] "
               "[--credentials memory|secret-service] [--ca-file PEM] [--hold-uploads]\n"
               "       [--update-endpoint URL] [--update-key BASE64] [--install-root DIR]\n",
               msg);
  std::exit(2);
}

// Reads an optional argument of one JSON type; false (with the error text in `err`) for another type.
template <class T>
bool optional_arg(const Json& args, const char* key, const std::string& cmd, T& out, Json& err) {
  if (!args.contains(key) || args[key].is_null()) return true;
  try {
    out = args[key].get<T>();
    return true;
  } catch (const Json::exception&) {
    err = Json("invalid args `" + std::string(key) + "` for command " + cmd);
    return false;
  }
}

// Runs one "harness:*" command; false with the error text in `v`.
bool harness_command(quorvel::shell::HeadlessShell* shell, const std::string& cmd, const Json& args, Json& v) {
  if (cmd == "harness:opened_urls") v = shell->opened_urls();
  else if (cmd == "harness:tray") shell->post_and_wait([&] { v = shell->tray_json(); });
  else if (cmd == "harness:dialogs") v = shell->dialogs();
  else if (cmd == "harness:window") shell->post_and_wait([&] { v = shell->window_actions(); });
  else if (cmd == "harness:menu") {
    std::string id;
    if (!optional_arg(args, "id", cmd, id, v)) return false;
    shell->click_menu(id);
  } else if (cmd == "harness:shortcut") shell->press_shortcut();
  else if (cmd == "harness:focus") shell->focus_main_window();
  else if (cmd == "harness:release_uploads") {
    if (upload_gate) upload_gate->open();
  } else if (cmd == "harness:dialog_answer") {
    bool yes = true;
    if (!optional_arg(args, "yes", cmd, yes, v)) return false;
    shell->set_dialog_answer(yes);
  } else {
    v = Json("unknown harness command " + cmd);
    return false;
  }
  return true;
}

void reader(quorvel::shell::HeadlessShell* shell) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // Read as the window's bridge reads a page call: strictly, so that keys sent twice reach the
    // commands as the page's would, and refused with the same texts.
    auto call = quorvel::shell::read_call(line, false);
    if (!call.envelope.is_object()) {
      out_line(Json{{"error", *call.refusal}});  // no id to answer with
      continue;
    }
    const Json& req = call.envelope;
    Json id = req.contains("id") ? req["id"] : Json();
    auto answer = [id](bool ok, Json v) {
      Json o = Json::object();
      o["id"] = id;
      o[ok ? "ok" : "err"] = std::move(v);
      out_line(o);
    };
    if (call.refusal) {
      answer(false, Json(*call.refusal));
      continue;
    }
    const std::string& cmd = call.cmd;
    Json& args = call.args;
    try {
      if (cmd.rfind("harness:", 0) == 0) {
        if (cmd == "harness:quit") break;
        Json v;
        if (!harness_command(shell, cmd, args, v)) {
          answer(false, v);
          continue;
        }
        answer(true, v);
        continue;
      }
      shell->invoke(cmd, std::move(args), std::move(call.duplicates), answer);
    } catch (const std::exception& e) {
      answer(false, Json("command " + cmd + " failed: " + e.what()));
    }
  }
  // Like the tray's quit item: end the loop with 0, no clean-up.
  shell->exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  signal(SIGPIPE, SIG_IGN);
  umask(077);
  std::string data_dir, audio = "fake", credentials = "memory", ca_file;
  quorvel::Platform platform;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--data-dir") data_dir = next();
    else if (a == "--audio") audio = next();
    else if (a == "--credentials") credentials = next();
    else if (a == "--ca-file") ca_file = next();
    else if (a == "--update-endpoint") platform.update_endpoint = next();
    else if (a == "--update-key") platform.update_public_key = next();
    else if (a == "--install-root") platform.install_root = next();
    else if (a == "--hold-uploads") upload_gate = std::make_shared<quorvel::upload::worker::StartGate>();
    else usage(("unknown option " + a).c_str());
  }
  if (data_dir.empty()) usage("--data-dir is required");
  if (audio != "fake" && audio != "pulse") usage("--audio takes pulse or fake");
  if (credentials != "memory" && credentials != "secret-service") usage("--credentials takes memory or secret-service");

  std::string err = quorvel::harness::configure_platform(platform, audio, credentials);
  if (!err.empty()) usage(err.c_str());
  if (!ca_file.empty()) {
    std::ifstream f(ca_file, std::ios::binary);
    if (!f) usage(("cannot read " + ca_file).c_str());
    std::stringstream ss;
    ss << f.rdbuf();
    platform.extra_ca_pem = ss.str();
  }
  platform.upload_gate = upload_gate;

  auto shell = std::make_unique<quorvel::shell::HeadlessShell>(data_dir);
  auto* sp = shell.get();
  sp->on_emit = [](const std::string& event, const Json& payload) {
    Json o = Json::object();
    o["event"] = event;
    o["payload"] = payload;
    out_line(o);
  };
  // Values for page callbacks and channels (the updater's progress among them).
  sp->on_deliver = [](uint64_t callback, const Json& value) {
    Json o = Json::object();
    o["event"] = "harness:deliver";
    o["payload"] = Json{{"callback", callback}, {"value", value}};
    out_line(o);
  };
  sp->on_ready = [sp] {
    out_line(Json{{"ready", true}});
    std::thread(reader, sp).detach();
  };
  quorvel::run(std::move(shell), std::move(platform));
}
