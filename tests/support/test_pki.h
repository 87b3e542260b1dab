// Certificates made for one test run with the openssl tool: a test CA with a server certificate
// for 127.0.0.1 and localhost, and a second, foreign CA with its own server certificate.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::testing {

struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path ca_pem;      // the trusted test CA
  std::filesystem::path server_pem;  // leaf signed by ca_pem
  std::filesystem::path server_key;
  std::filesystem::path foreign_ca_pem;  // a CA nobody trusts
  std::filesystem::path foreign_server_pem;
  std::filesystem::path foreign_server_key;
  std::string ca_text() const;
};

// Made once per process (in a temp folder) and shared by every test.
const TestPki& test_pki();

std::string read_file(const std::filesystem::path& p);

}  // namespace quorvel::testing
