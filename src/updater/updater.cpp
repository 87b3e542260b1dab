#include "make_updater.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "logging.h"
#include "platform/file.h"
#include "updater/minisign.h"
#include "updater/release.h"
#include "updater/semver.h"

namespace quorvel::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "quorvel_desktop_lib::updater";

// The transport's text; a refusal by the proxy in the client's one wording.
std::string transport_text(const api::TransportError& e) {
  return e.proxy_refused ? api::proxy_refused_text(e.text) : e.text;
}

std::string io_failure(int err) {
  return fmt::format("Das Update konnte nicht gespeichert werden: {}", std::strerror(err));
}

// The version folders the running program needs until it restarts: its own version's and the one
// it was started from. The program file does not move while it runs, so it is resolved once.
std::vector<std::string> running_versions(const UpdaterOptions& o) {
  std::vector<std::string> keep{o.current_version};
  if (o.running_program && is_installed_version(o.paths, *o.running_program)) {
    std::error_code ec;
    keep.push_back(fs::weakly_canonical(*o.running_program, ec).parent_path().filename().string());
  }
  return keep;
}

class HttpUpdater final : public Updater {
 public:
  HttpUpdater(UpdaterOptions o, minisign::PublicKey key) : o_(std::move(o)), key_(key), keep_(running_versions(o_)) {}

  tl::expected<std::optional<Release>, std::string> check() override {
    auto url = fill_endpoint(o_.endpoint, o_.target, o_.arch, o_.current_version);
    if (!url) return tl::unexpected(url.error());
    api::HttpRequest req;
    req.url = *url;
    req.headers.emplace_back("Accept", "application/json");
    req.timeout_ms = o_.check_timeout_ms;
    req.redirects_within_origin = false;  // the check carries nothing of the user's
    auto res = o_.http->send(req, api::BodyPolicy::ReadUnlessUnauthorized);
    if (!res)
      return tl::unexpected(fmt::format("Die Suche nach Updates ist fehlgeschlagen: {}", transport_text(res.error())));
    if (res->body_failed)
      return tl::unexpected(fmt::format("Die Suche nach Updates ist fehlgeschlagen: {}", res->body_error));
    auto found = parse_release(res->status, res->body, o_.current_version);
    if (!found || !*found) return found;
    // "Newer" was decided on the answer's unsigned version: offer it only as what its signature names.
    if (auto sig_text = minisign::decode_base64((*found)->signature)) {
      if (auto sig = minisign::parse_signature(*sig_text)) {
        if (auto named = names_release(*sig, (*found)->version); !named) return tl::unexpected(named.error());
      }
    }
    return found;
  }

  tl::expected<void, std::string> download_and_install(
      const Release& release, const std::function<void(const Progress&)>& on_progress) override {
    std::unique_lock busy(install_mu_, std::try_to_lock);
    if (!busy.owns_lock()) return tl::unexpected(std::string("Ein Update wird bereits installiert."));

    const auto offered = parse_version(release.version);
    if (!offered || compare(*offered, running_) <= 0)
      return tl::unexpected(fmt::format("Die Version \"{}\" ist nicht neuer als die laufende.", release.version));
    if (release.url.rfind("https://", 0) != 0)
      return tl::unexpected(std::string("Die Adresse des Update-Pakets ist keine https-Adresse."));
    auto sig_text = minisign::decode_base64(release.signature);
    if (!sig_text) return tl::unexpected(std::string("Die Signatur des Updates ist unvollständig oder beschädigt."));
    auto sig = minisign::parse_signature(*sig_text);
    if (!sig) return tl::unexpected(sig.error());

    if (!runs_from_install_folder())
      return tl::unexpected(fmt::format(
          "Updates lassen sich nur installieren, wenn Quorvel aus seinem Installationsordner {} gestartet wurde.",
          o_.paths.root.string()));
    // The signed comment names the release. Where it verifies, a package signed for another version
    // or system is refused before anything is fetched; where it does not, the full check after the
    // download refuses it and tells a damaged package signature from a damaged comment.
    auto named = names_release(*sig, release.version);
    if (!named) return tl::unexpected(named.error());
    // Installed before, but the program has not restarted into it yet: only the restart is missing.
    if (*named && is_current(o_.paths, release.version) && installed_and_verified(release.version)) return {};

    // The clean-up at start may still be at work: the install waits for it.
    std::lock_guard tidy(tidy_mu_);
    if (auto left = remove_leftovers(o_.paths); !left)
      return tl::unexpected(update_lock_failure(o_.paths, left.error()));
    auto dir = make_work_dir(o_.paths);
    if (!dir) return tl::unexpected(dir.error());
    // Removed on every way out, before its lock ends.
    WorkDir work{std::move(*dir)};
    const fs::path package = work.folder.path / "package.tar";

    auto digest = download(release.url, package, on_progress);
    if (!digest) return tl::unexpected(digest.error());
    // Nothing reaches the program's folders unless the package is the one that was signed.
    if (auto v = minisign::verify(key_, *sig, *digest); !v) return v;
    return install_package(o_.paths, package, release.version, *sig_text, keep_);
  }

  void remove_leftovers_at_start() override {
    // The start never waits for the install folder: while another copy holds it, the clean-up is
    // tried again later.
    if (!tidy() && !retry_.joinable()) {
      retry_ = std::jthread([this](std::stop_token stop) {
        while (o_.paths.lock.clock->sleep_for(kTidyRetry, stop) && !tidy()) {
        }
      });
    }
  }

  bool set_running(std::string_view v) {
    auto parsed = parse_version(v);
    if (parsed) running_ = *parsed;
    return parsed.has_value();
  }

 private:
  static constexpr std::chrono::seconds kTidyRetry{60};

  // The clean-up of what killed or interrupted installs left; false while another copy holds the
  // install folder, so it is to be tried again.
  bool tidy() {
    // An install under way clears up after itself.
    std::unique_lock busy(tidy_mu_, std::try_to_lock);
    if (!busy.owns_lock() || !runs_from_install_folder()) return true;
    InstallPaths at_once = o_.paths;
    at_once.lock.wait = {};
    auto removed = remove_leftovers(at_once);
    if (removed) {
      auto unused = remove_unused_versions(at_once, keep_);
      if (unused) removed->insert(removed->end(), unused->begin(), unused->end());
      if (!unused) removed = tl::unexpected(unused.error());
    }
    if (!removed) {
      const platform::LockFailure& f = removed.error();
      if (f.held()) {
        logging::info(kTarget, "updater.tidy_postponed",
                      {{"root", o_.paths.root.string()}, {"holder", holder_text(f.holder)}});
        return false;
      }
      logging::warn(kTarget, "updater.tidy_failed",
                    {{"root", o_.paths.root.string()}, {"error", std::strerror(f.error)}});
      return true;
    }
    for (const auto& p : *removed) logging::info(kTarget, "updater.leftover_removed", {{"path", p.string()}});
    return true;
  }

  // False when the signed comment does not verify (the full check after the download refuses that);
  // an error when it verifies but names another release or system.
  tl::expected<bool, std::string> names_release(const minisign::Signature& sig, std::string_view version) const {
    if (!minisign::verify_comment(key_, sig)) return false;
    if (auto b = check_signed_release(sig.trusted_comment, version, o_.target, o_.arch); !b)
      return tl::unexpected(b.error());
    return true;
  }

  tl::expected<minisign::Digest, std::string> download(const std::string& url, const fs::path& file,
                                                       const std::function<void(const Progress&)>& on_progress) {
    auto out = platform::system_files().create(file, platform::Create::New, 0600);
    if (!out) return tl::unexpected(io_failure(errno));

    minisign::Prehash hash;
    uint64_t received = 0;
    std::optional<uint64_t> announced;
    std::string stop_reason;
    // The host's callback must not throw through libcurl; a throw ends the download.
    auto report = [&](const Progress& p) {
      if (!on_progress) return true;
      try {
        on_progress(p);
        return true;
      } catch (...) {
        stop_reason = "Die Fortschrittsanzeige des Updates ist ausgefallen.";
        return false;
      }
    };

    api::DownloadRequest req;
    req.url = url;
    req.connect_timeout_ms = o_.connect_timeout_ms;
    req.stall_timeout_s = o_.stall_timeout_s;
    req.on_start = [&](std::optional<uint64_t> length) {
      if (length && *length > o_.max_package_bytes) {
        stop_reason = "Das Update-Paket ist zu groß.";
        return false;
      }
      announced = length;
      return report(Progress{.kind = Progress::Kind::Started, .content_length = length});
    };
    req.on_chunk = [&](const char* data, size_t n) {
      received += n;
      if (received > o_.max_package_bytes) {
        stop_reason = "Das Update-Paket ist zu groß.";
        return false;
      }
      if (out->write(data, n) != n) {
        stop_reason = io_failure(errno);
        return false;
      }
      hash.update(data, n);
      return report(Progress{.kind = Progress::Kind::Progress, .chunk_length = n});
    };

    auto res = o_.http->download(req);
    if (!res)
      return tl::unexpected(fmt::format("Das Update konnte nicht geladen werden: {}", transport_text(res.error())));
    if (res->aborted) return tl::unexpected(stop_reason);
    if (res->status < 200 || res->status >= 300)
      return tl::unexpected(fmt::format("Das Update-Paket ist nicht erhältlich (Status {}).", res->status));
    if (announced && received != *announced)
      return tl::unexpected(std::string("Das Update-Paket kam nicht vollständig an."));
    if (!out->sync()) return tl::unexpected(io_failure(errno));
    if (!report(Progress{.kind = Progress::Kind::Finished})) return tl::unexpected(stop_reason);
    return hash.finish();
  }

  // A copy started from elsewhere would restart into itself, not into an update.
  bool runs_from_install_folder() const {
    return !o_.running_program || is_installed_version(o_.paths, *o_.running_program);
  }

  // The folder of `version` holds a signature that names it and verifies with the built-in key.
  bool installed_and_verified(const std::string& version) const {
    const auto text = installed_signature(o_.paths, version);
    if (!text) return false;
    const auto sig = minisign::parse_signature(*text);
    return sig && minisign::verify_comment(key_, *sig) &&
           check_signed_release(sig->trusted_comment, version, o_.target, o_.arch);
  }

  UpdaterOptions o_;
  minisign::PublicKey key_;
  const std::vector<std::string> keep_;  // version folders that stay until the restart
  Version running_;
  std::mutex install_mu_;  // one install at a time
  std::mutex tidy_mu_;     // the folders' clean-up and an install's work in them, one after the other
  std::jthread retry_;     // the clean-up at start, again while another copy holds the install folder
};

}  // namespace

tl::expected<std::unique_ptr<Updater>, std::string> make_updater(UpdaterOptions options) {
  auto key = minisign::parse_public_key(options.public_key);
  if (!key) return tl::unexpected(key.error());
  if (auto url = fill_endpoint(options.endpoint, options.target, options.arch, options.current_version); !url)
    return tl::unexpected(url.error());
  if (options.paths.root.empty() || !options.paths.root.is_absolute())
    return tl::unexpected(std::string("Der Installationsordner für Updates ist ungültig."));
  if (!options.http) {
    auto http = api::HttpClient::create({});
    if (!http) return tl::unexpected(http.error().display());
    options.http = *http;
  }
  const std::string running = options.current_version;
  auto u = std::make_unique<HttpUpdater>(std::move(options), *key);
  if (!u->set_running(running))
    return tl::unexpected(fmt::format("Die laufende Version \"{}\" ist ungültig.", running));
  return u;
}

}  // namespace quorvel::updater
