/*
 * Builds, once per process, a temporary folder that holds two separate CAs, each with a localhost
 * server certificate it signed, by running the openssl command line. The folder is removed when
 * the static owner is destroyed at exit.
 */
#include "support/test_pki.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace quorvel::testing {
namespace {

void run(const std::string& cmd) {
  // Output is discarded, and any nonzero exit status throws with the command text.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

void make_ca(const std::filesystem::path& d, const std::string& name, const std::string& cn) {
  // Self-signed CA certificate valid for two days, with an unencrypted key, written as <name>.key
  // and <name>.pem.
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (d / (name + ".key")).string() + " -out " +
      (d / (name + ".pem")).string() + " -days 2 -subj '/CN=" + cn +
      "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
}

void make_leaf(const std::filesystem::path& d, const std::string& ca, const std::string& name) {
  const auto key = (d / (name + ".key")).string(), csr = (d / (name + ".csr")).string(),
             pem = (d / (name + ".pem")).string(), ext = (d / (name + ".ext")).string();
  // The subject alternative names cover localhost and both the IPv4 and IPv6 loopback addresses.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n"
                        "extendedKeyUsage=serverAuth\n";
  run("openssl req -newkey rsa:2048 -nodes -keyout " + key + " -out " + csr + " -subj '/CN=localhost'");
  // Signs the request with the named CA. -CAcreateserial leaves a serial file for that CA in the
  // same folder.
  run("openssl x509 -req -in " + csr + " -CA " + (d / (ca + ".pem")).string() + " -CAkey " +
      (d / (ca + ".key")).string() + " -CAcreateserial -out " + pem + " -days 2 -extfile " + ext);
}

}  // namespace

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TestPki::ca_text() const { return read_file(ca_pem); }

const TestPki& test_pki() {
  // Removed again when the test process ends.
  struct Owned : TestPki {
    ~Owned() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  };
  static Owned pki;
  static std::once_flag once;
  // If a step throws, call_once leaves the flag unset, so the next call tries again in a new
  // temporary folder.
  std::call_once(once, [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-pki.XXXXXX").string();
    const char* d = mkdtemp(tmpl.data());
    if (!d) throw std::runtime_error("mkdtemp failed");
    pki.dir = d;
    make_ca(pki.dir, "ca", "Quorvel Test CA");
    make_leaf(pki.dir, "ca", "server");
    // The foreign pair does not chain to ca.pem.
    make_ca(pki.dir, "foreign", "Foreign Test CA");
    make_leaf(pki.dir, "foreign", "foreign-server");
    pki.ca_pem = pki.dir / "ca.pem";
    pki.server_pem = pki.dir / "server.pem";
    pki.server_key = pki.dir / "server.key";
    pki.foreign_ca_pem = pki.dir / "foreign.pem";
    pki.foreign_server_pem = pki.dir / "foreign-server.pem";
    pki.foreign_server_key = pki.dir / "foreign-server.key";
  });
  return pki;
}

}  // namespace quorvel::testing
