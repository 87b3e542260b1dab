// An HTTPS update endpoint on 127.0.0.1 signed by the test CA: answers update checks as told and
// serves package files whole, stalled half way, or cut off half way.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quorvel::testing {

class UpdateServer {
 public:
  enum class Delivery { Whole, StallHalfway, DropHalfway };

  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string base_url() const;
  // The check address with the three placeholders, as the program is configured with it.
  std::string endpoint_template() const;

  // Every check is answered with this status and body (204 without a body until told otherwise).
  void answer_check(int status, std::string body);
  // Served at package_url(name), in pieces of `chunk` bytes.
  void put_package(const std::string& name, std::string bytes, Delivery d = Delivery::Whole, size_t chunk = 16 * 1024);
  std::string package_url(const std::string& name) const;

  // Request targets (path and query) of the checks seen so far.
  std::vector<std::string> check_targets() const;

 private:
  struct Package {
    std::string bytes;
    Delivery delivery = Delivery::Whole;
    size_t chunk = 0;
  };
  bool wait_for_stop();

  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int check_status_ = 204;
  std::string check_body_;
  std::map<std::string, Package> packages_;
  std::vector<std::string> checks_;
};

}  // namespace quorvel::testing
