#include "harness/harness_platform.h"

#include "audio/host.h"
#include "platform/proxy.h"
#include "session_store/backend.h"
#include "support/fake_audio_host.h"

namespace quorvel::harness {

std::string configure_platform(Platform& p, const std::string& audio, const std::string& credentials) {
  if (audio == "pulse") p.audio = audio::make_pulse_host();
  else if (audio == "fake") p.audio = audio::make_fake_host();
  else return "unknown audio host: " + audio;
  p.credentials = credentials == "secret-service" ? session_store::make_secret_service_backend()
                                                  : session_store::make_memory_backend();
  // The program's own resolver: the tests' environment (NO_PROXY) keeps the local servers direct.
  p.proxy = platform::desktop_proxy_resolver();
  return {};
}

}  // namespace quorvel::harness
