/*
 * Fills an application context from the build's constants: one default window, the base
 * content-security policy, the updater's endpoint and key, the window icon and the command allow
 * list, all wrapped around whatever asset table the caller hands in.
 */
#include "context.h"

#include "../constants.h"
#include "../updater/config.h"

namespace quorvel::context {

extern const unsigned char kWindowIconRgba[];
extern const size_t kWindowIconRgba_size;

namespace {
constexpr const char* kUpdaterPubkey = updater::kUpdaterPublicKey;
constexpr const char* kUpdateEndpoint = updater::kUpdateEndpoint;
}  // namespace

Result<AppContext> generated_context(AssetTable assets) {
  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kAppVersion;
  ctx.identifier = kAppIdentifier;
  ctx.windows.push_back(WindowConfig{});
  // The asset protocol origin follows "asset:" so images may come from it; script-src is absent
  // here because build_csp appends it per HTML response together with the digests.
  ctx.csp = std::string("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: ") +
            kAssetProtocolOrigin;
  ctx.updater.endpoints = {kUpdateEndpoint};
  ctx.updater.pubkey = kUpdaterPubkey;
  ctx.icon.rgba = std::span<const unsigned char>(kWindowIconRgba, kWindowIconRgba_size);
  ctx.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  ctx.allow_list = &command_allow_list();
  // The table is taken by value, which copies its spans and seed, not the bytes they view.
  ctx.assets = assets;
  return ctx;
}

}  // namespace quorvel::context
