/*
 * Tests the signature reader against the real minisign command. A temporary key pair signs one
 * package three ways: with a trusted comment, in legacy form, and as a release. Each resulting
 * file is parsed and checked with verify, verify_comment and check_signed_release. The tool must
 * be installed, or the test stops at key generation.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "constants.h"
#include "support/temp_dir.h"
#include "support/update_package.h"
#include "updater/config.h"
#include "updater/release.h"

namespace quorvel::updater::minisign {
namespace {

// For the 100,007-byte package used here, the two pieces are 33,335 and then 66,672 bytes, so the
// test also checks that Prehash joins uneven pieces correctly.
Digest digest_of(const std::string& data) {
  Prehash h;
  // In two pieces, as a download feeds it.
  h.update(data.data(), data.size() / 3);
  h.update(data.data() + data.size() / 3, data.size() - data.size() / 3);
  return h.finish();
}

TEST(Minisign, BuiltInKeyIsAPublicKeyFile) {
  EXPECT_EQ(std::string(kUpdaterPublicKey).size(), 152u);
  EXPECT_TRUE(parse_public_key(kUpdaterPublicKey));
  // 148 of the 152 characters is still a whole number of base64 groups, so the text decodes, but
  // the key file comes out three bytes short and must be refused.
  EXPECT_FALSE(parse_public_key(std::string(kUpdaterPublicKey).substr(0, 148)));
  EXPECT_FALSE(parse_public_key(""));
}

// Keys and signatures made by the minisign tool itself are read as it writes them.
TEST(Minisign, VerifiesWhatTheMinisignToolSigns) {
  test::TempDir tmp;
  const std::string dir = tmp.path().string();
  const std::string data = std::string(100'000, 'q') + "package";
  test::write_file(tmp / "pkg.tar", data);
  auto run = [&](const std::string& args) {
    return std::system(("cd '" + dir + "' && minisign " + args + " >/dev/null 2>&1 </dev/null").c_str());
  };
  ASSERT_EQ(run("-G -W -p k.pub -s k.key"), 0) << "the minisign tool is needed (scripts/packages.txt)";
  ASSERT_EQ(run("-S -W -s k.key -m pkg.tar -t 'file:pkg.tar version:0.2.0'"), 0);
  // -l makes a legacy signature over the whole file, which parse_signature must reject.
  ASSERT_EQ(run("-S -W -l -s k.key -m pkg.tar -x legacy.minisig"), 0);

  const std::string pub_file = test::read_file(tmp / "k.pub");
  auto key = parse_public_key(testing::base64(pub_file));
  ASSERT_TRUE(key) << key.error();

  auto sig = parse_signature(test::read_file(tmp / "pkg.tar.minisig"));
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->trusted_comment, "file:pkg.tar version:0.2.0");
  EXPECT_TRUE(verify(*key, *sig, digest_of(data)));
  // One extra byte changes the digest, so the package signature no longer matches.
  EXPECT_FALSE(verify(*key, *sig, digest_of(data + "x")));

  auto legacy = parse_signature(test::read_file(tmp / "legacy.minisig"));
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().find("veraltetes Format"), std::string::npos);

  // A release signed the way the README tells names itself, and that needs no package to check.
  ASSERT_EQ(run(std::string("-S -W -s k.key -m pkg.tar -x release.minisig -t 'version:0.2.0 platform:linux arch:") +
                kArch + "'"),
            0);
  auto release = parse_signature(test::read_file(tmp / "release.minisig"));
  ASSERT_TRUE(release) << release.error();
  EXPECT_TRUE(verify_comment(*key, *release));
  EXPECT_TRUE(check_signed_release(release->trusted_comment, "0.2.0", "linux", kArch));
}

}  // namespace
}  // namespace quorvel::updater::minisign
