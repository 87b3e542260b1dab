#include "support/update_server.h"

#include <httplib.h>

#include <stdexcept>

#include "support/test_pki.h"

namespace quorvel::testing {

UpdateServer::UpdateServer() {
  const TestPki& pki = test_pki();
  svr_ = std::make_unique<httplib::SSLServer>(pki.server_pem.c_str(), pki.server_key.c_str());
  if (!svr_->is_valid()) throw std::runtime_error("update server: certificate not usable");
  svr_->set_read_timeout(5, 0);
  svr_->set_write_timeout(5, 0);

  svr_->Get("/ready", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  svr_->Get("/api/update/check", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    // Records the path and query before answering. An empty body sends the status alone.
    checks_.push_back(req.target);
    res.status = check_status_;
    if (!check_body_.empty()) res.set_content(check_body_, "application/json");
  });
  svr_->Get(R"(/packages/([A-Za-z0-9._-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // The package is copied under the lock and served without it, so a stalled response blocks
    // neither other requests nor put_package.
    Package p;
    {
      std::lock_guard lk(mu_);
      auto it = packages_.find(req.matches[1].str());
      if (it == packages_.end()) {
        res.status = 404;
        return;
      }
      p = it->second;
    }
    // Stalled and dropped deliveries stop at half the bytes; 40 000 bytes stop after 20 000. The
    // announced length stays the full size.
    const size_t cut = p.delivery == Delivery::Whole ? p.bytes.size() : p.bytes.size() / 2;
    res.set_content_provider(p.bytes.size(), "application/octet-stream",
                             [this, p, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= cut) {
                                 // Past the cut: hang until the server stops, or hang up now.
                                 if (p.delivery == Delivery::StallHalfway) wait_for_stop();
                                 return false;
                               }
                               // Each call writes at most one chunk, starting at the offset the
                               // library has reached.
                               const size_t n = std::min(p.chunk, cut - offset);
                               return sink.write(p.bytes.data() + offset, n);
                             });
  });

  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("update server: bind failed");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // One answered request shows the accept loop runs, so stop() in the destructor cannot miss it.
  httplib::SSLClient probe("127.0.0.1", port_);
  probe.set_ca_cert_path(pki.ca_pem.c_str());
  probe.set_connection_timeout(30, 0);
  probe.set_read_timeout(30, 0);
  if (!probe.Get("/ready")) throw std::runtime_error("update server: not answering");
}

UpdateServer::~UpdateServer() {
  {
    std::lock_guard lk(mu_);
    // stopping_ is set under the lock so a waiting provider cannot miss the change. The notify
    // then wakes stalled providers, so that stop and join can finish.
    stopping_ = true;
  }
  cv_.notify_all();
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

bool UpdateServer::wait_for_stop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return stopping_; });
  return true;
}

std::string UpdateServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string UpdateServer::endpoint_template() const {
  return base_url() + "/api/update/check?platform={{target}}&arch={{arch}}&current={{current_version}}";
}

void UpdateServer::answer_check(int status, std::string body) {
  std::lock_guard lk(mu_);
  check_status_ = status;
  check_body_ = std::move(body);
}

void UpdateServer::put_package(const std::string& name, std::string bytes, Delivery d, size_t chunk) {
  std::lock_guard lk(mu_);
  // A chunk of 0 becomes 1, so every provider call writes at least one byte.
  packages_[name] = Package{std::move(bytes), d, chunk == 0 ? 1 : chunk};
}

std::string UpdateServer::package_url(const std::string& name) const { return base_url() + "/packages/" + name; }

std::vector<std::string> UpdateServer::check_targets() const {
  std::lock_guard lk(mu_);
  return checks_;
}

}  // namespace quorvel::testing
