// The platform services chosen at start: the real Linux ones, or fakes in tests and the harness.
// run() registers one Platform as managed state before set-up.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "../time.h"
#include "file.h"
#include "proxy.h"

namespace quorvel {
namespace audio {
class AudioHost;
}
namespace session_store {
class CredentialBackend;
}
namespace upload::worker {
class StartGate;
}

struct Platform {
  std::shared_ptr<audio::AudioHost> audio;
  std::shared_ptr<session_store::CredentialBackend> credentials;
  // Extra trusted certificate authority (PEM) for the server client; empty in the program.
  std::string extra_ca_pem;
  // The desktop's proxy, asked for every request of the server client and the updater; without
  // one libcurl's own defaults apply.
  std::shared_ptr<const platform::ProxyResolver> proxy;
  const timeutil::Clock* clock = &timeutil::system_clock();
  // The files a recording is written to: a test's may fail as a full disk does.
  platform::FileSystem* recording_files = &platform::system_files();
  // The most audio data a recording's file takes; 0: as much as the WAV format can describe. A
  // test's may be small, to reach the limit in seconds.
  uint64_t recording_data_limit = 0;
  // The updater's endpoint template, public key and install folder; empty: the built-in ones.
  std::string update_endpoint;
  std::string update_public_key;
  std::filesystem::path install_root;
  // Holds the upload worker until opened (the harness); none in the program.
  std::shared_ptr<const upload::worker::StartGate> upload_gate;
};

}  // namespace quorvel
