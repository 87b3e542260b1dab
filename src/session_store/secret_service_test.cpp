// Runs against the Secret Service of the test session (a private gnome-keyring).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "session_store/backend.h"

namespace quorvel::session_store {
namespace {

const std::string kService = "com.quorvel.desktop";

bool have_session_bus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a && *a;
}

std::string secret_tool_lookup(const std::string& service, const std::string& user) {
  std::string cmd = "secret-tool lookup service '" + service + "' user '" + user + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(SecretServiceBackend, StoresReadsReplacesAndRemoves) {
  if (!have_session_bus()) GTEST_SKIP() << "no D-Bus session bus";
  auto b = make_secret_service_backend();
  using Get = std::optional<std::string>;
  const std::string user = "session";
  ASSERT_TRUE(b->remove(kService, user)) << b->remove(kService, user).error();

  EXPECT_EQ(b->get(kService, user).value(), Get());
  EXPECT_EQ(b->remove(kService, user).value(), false);

  const std::string first =
      "{\"jwt\":\"A1 \xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80\",\"refresh_token\":\"R1\"}";
  auto stored = b->set(kService, user, first);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(b->get(kService, user).value(), Get(first));
  EXPECT_EQ(secret_tool_lookup(kService, user), first);

  const std::string second = "{\"jwt\":\"A2\"}";
  ASSERT_TRUE(b->set(kService, user, second));
  EXPECT_EQ(b->get(kService, user).value(), Get(second));
  EXPECT_EQ(b->get(kService, "someone-else").value(), Get());

  // Refused before the store: the entry keeps its text.
  EXPECT_EQ(b->set(kService, user, std::string(1281, 'x')).error(), kSecretTooLongText);
  EXPECT_EQ(b->get(kService, user).value(), Get(second));

  EXPECT_EQ(b->remove(kService, user).value(), true);
  EXPECT_EQ(b->get(kService, user).value(), Get());
  EXPECT_EQ(b->remove(kService, user).value(), false);
  EXPECT_EQ(secret_tool_lookup(kService, user), "");
}

// A locked keyring whose unlock prompt cannot be shown answers a lookup with "nothing"; that must
// be a failure, or a sign-out would report success while the tokens stay stored. Locking cannot be
// undone without a prompt, so the check runs in a keyring daemon of its own.
TEST(SecretServiceBackend, LockedKeyringIsAFailure) {
  if (std::getenv("QV_LOCKED_KEYRING_CHILD")) {
    auto b = make_secret_service_backend();
    ASSERT_TRUE(b->set(kService, "session", "{\"jwt\":\"A1\"}"));
    ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                          "--method org.freedesktop.Secret.Service.Lock "
                          "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
              0);
    auto got = b->get(kService, "session");
    ASSERT_FALSE(got) << (got.value() ? *got.value() : "missing");
    EXPECT_EQ(got.error(), "the keyring is locked");
    EXPECT_FALSE(b->set(kService, "session", "{}"));
    auto removed = b->remove(kService, "session");
    ASSERT_FALSE(removed) << *removed;
    EXPECT_EQ(removed.error(), "the keyring is locked");
    EXPECT_FALSE(b->get(kService, "session"));
    EXPECT_EQ(b->get(kService, "someone-else").value(), std::nullopt);
    EXPECT_EQ(b->remove(kService, "someone-else").value(), false);
    return;
  }
  if (!have_session_bus()) GTEST_SKIP() << "no D-Bus session bus";
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  // No DISPLAY: the unlock prompt must fail at once instead of waiting on the screen.
  const std::string cmd =
      "env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS QV_LOCKED_KEYRING_CHILD=1 timeout 60 dbus-run-session -- sh -c '"
      "T=$(mktemp -d) && mkdir -m 700 $T/run && export HOME=$T XDG_DATA_HOME=$T XDG_RUNTIME_DIR=$T/run && "
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "\"$0\" --gtest_filter=SecretServiceBackend.LockedKeyringIsAFailure; rc=$?; rm -rf $T; exit $rc' '" +
      exe + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// With the bus address pointing at nothing the store is unreachable: every call must fail rather
// than look like a missing entry. Run in a fresh process so no cached bus connection is reused.
TEST(SecretServiceBackendDeathTest, UnreachableStoreFailsEveryCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-no-bus", 1);
        auto b = make_secret_service_backend();
        auto got = b->get(kService, "session");
        auto set = b->set(kService, "session", "{}");
        auto removed = b->remove(kService, "session");
        auto too_long = b->set(kService, "session", std::string(1281, 'x'));
        bool ok = !got && !set && !removed && !got.error().empty() && !set.error().empty() &&
                  !removed.error().empty() && !too_long && too_long.error() == kSecretTooLongText;
        std::fprintf(stderr, "get: %s\nset: %s\nremove: %s\n", got ? "no error" : got.error().c_str(),
                     set ? "no error" : set.error().c_str(), removed ? "no error" : removed.error().c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "get: .+");
}

}  // namespace
}  // namespace quorvel::session_store
