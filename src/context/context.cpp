#include "context.h"

#include "../constants.h"
#if __has_include("../updater/config.h")
#include "../updater/config.h"
#endif

namespace quorvel::context {

extern const unsigned char kWindowIconRgba[];
extern const size_t kWindowIconRgba_size;

namespace {
#if __has_include("../updater/config.h")
constexpr const char* kUpdaterPubkey = updater::kUpdaterPublicKey;
constexpr const char* kUpdateEndpoint = updater::kUpdateEndpoint;
#else
// Without the update module the build has no key: every package is refused.
constexpr const char* kUpdaterPubkey = "";
constexpr const char* kUpdateEndpoint =
    "https://updates.quorvel.com/api/update/check?platform={{target}}&arch={{arch}}&current={{current_version}}";
#endif
}  // namespace

Result<AppContext> generated_context(AssetTable assets) {
  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kAppVersion;
  ctx.identifier = kAppIdentifier;
  ctx.windows.push_back(WindowConfig{});
  ctx.csp = std::string("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: ") +
            kAssetProtocolOrigin;
  ctx.updater.endpoints = {kUpdateEndpoint};
  ctx.updater.pubkey = kUpdaterPubkey;
  ctx.icon.rgba = std::span<const unsigned char>(kWindowIconRgba, kWindowIconRgba_size);
  ctx.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  ctx.allow_list = &command_allow_list();
  ctx.assets = assets;
  return ctx;
}

}  // namespace quorvel::context
