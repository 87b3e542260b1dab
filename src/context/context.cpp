#include "context.h"

#include "../constants.h"
#include "embedded_assets.h"

namespace quorvel::context {

const Asset* AppContext::find_asset(std::string_view path) const {
  for (const auto& a : assets)
    if (a.path == path) return &a;
  return nullptr;
}

Result<AppContext> generated_context() {
  AppContext ctx;
  ctx.identifier = kAppIdentifier;
  ctx.product_name = kProductName;
  ctx.version = kAppVersion;
  for (size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    const auto& e = kEmbeddedAssets[i];
    ctx.assets.push_back(Asset{e.path, e.mime, e.data, e.size});
  }
  if (!ctx.find_asset("/index.html")) return fail(AppError::internal("context: the page has no /index.html"));
  return ctx;
}

}  // namespace quorvel::context
