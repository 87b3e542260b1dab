#include "harness/harness_platform.h"

#include "session_store/backend.h"

namespace quorvel::harness {

std::string configure_platform(Platform& p, const std::string& audio, const std::string& credentials) {
  (void)audio;  // audio hosts are chosen here once they exist
  p.credentials = credentials == "secret-service" ? session_store::make_secret_service_backend()
                                                  : session_store::make_memory_backend();
  return {};
}

}  // namespace quorvel::harness
