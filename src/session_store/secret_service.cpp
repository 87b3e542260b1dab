// Secret Service backend over libsecret. The binary calls carry the exact bytes, so the secret
// needs no NUL terminator and comes back byte for byte.
#include <libsecret/secret.h>

#include "backend.h"

namespace quorvel::session_store {
namespace {

const SecretSchema kSchema = {
    "com.quorvel.desktop.Session",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

tl::unexpected<std::string> take_error(GError* err) {
  std::string text = err->message && *err->message ? err->message : "unknown Secret Service error";
  g_error_free(err);
  return tl::unexpected(std::move(text));
}

class SecretServiceBackend final : public CredentialBackend {
 public:
  tl::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                            const std::string& user) override {
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &err, "service", service.c_str(), "user",
                                                            user.c_str(), nullptr);
    if (err) {
      if (value) secret_value_unref(value);
      return take_error(err);
    }
    if (!value) {
      if (auto locked = refuse_if_locked(service, user); !locked) return tl::unexpected(locked.error());
      return std::optional<std::string>();
    }
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    std::string secret(data ? data : "", data ? len : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  tl::expected<void, std::string> set(const std::string& service, const std::string& user,
                                      const std::string& secret) override {
    if (auto ok = check_secret_length(secret); !ok) return ok;
    const std::string label = "Quorvel sign-in (" + service + ", " + user + ")";
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* err = nullptr;
    // Storing with the same attributes replaces the existing item.
    const gboolean ok =
        secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err,
                                          "service", service.c_str(), "user", user.c_str(), nullptr);
    secret_value_unref(value);
    if (err) return take_error(err);
    if (!ok) return tl::unexpected<std::string>("the Secret Service did not store the secret");
    return {};
  }

  tl::expected<bool, std::string> remove(const std::string& service, const std::string& user) override {
    GError* err = nullptr;
    const gboolean removed =
        secret_password_clear_sync(&kSchema, nullptr, &err, "service", service.c_str(), "user", user.c_str(), nullptr);
    if (err) return take_error(err);
    if (removed) return true;
    if (auto locked = refuse_if_locked(service, user); !locked) return tl::unexpected(locked.error());
    return false;
  }

 private:
  // In a locked keyring whose unlock was refused, lookup and clear answer "nothing", as for a
  // missing entry. Ask without unlocking whether the item is there: taking it for missing would let
  // a sign-out report success while the tokens stay stored.
  tl::expected<void, std::string> refuse_if_locked(const std::string& service, const std::string& user) {
    GError* err = nullptr;
    GList* items = secret_password_search_sync(&kSchema, SECRET_SEARCH_ALL, nullptr, &err, "service", service.c_str(),
                                               "user", user.c_str(), nullptr);
    if (err) {
      g_list_free_full(items, g_object_unref);
      return take_error(err);
    }
    const bool present = items != nullptr;
    g_list_free_full(items, g_object_unref);
    if (present) return tl::unexpected<std::string>("the keyring is locked");
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialBackend> make_secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace quorvel::session_store
