#include "context.h"

#include "../constants.h"

namespace quorvel::context {

extern const unsigned char kWindowIconRgba[];
extern const size_t kWindowIconRgba_size;

namespace {
// The verification key of update packages (minisign public key file, base64).
constexpr const char* kUpdaterPubkey = "";
constexpr const char* kUpdateEndpoint =
    "https://update.quorvel.com/api/update/check?platform={{target}}&arch={{arch}}&current={{current_version}}";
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
