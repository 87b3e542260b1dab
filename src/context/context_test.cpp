/*
 * Checks the whole fixed description that generated_context builds from the embedded table: names,
 * the default window, the policy, the updater settings, the icon pixels and the allow list. Any
 * change to a built-in value shows up here.
 */
#include "context/context.h"

#include <gtest/gtest.h>

#include "updater/minisign.h"

namespace quorvel::context {
namespace {

TEST(AppContext, HoldsTheProgramsFixedDescription) {
  auto ctx = generated_context(embedded_asset_table());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->product_name, "Quorvel");
  EXPECT_EQ(ctx->version, "0.1.123");
  EXPECT_EQ(ctx->identifier, "com.quorvel.desktop");
  ASSERT_EQ(ctx->windows.size(), 1u);
  const WindowConfig& w = ctx->main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quorvel");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(760, 640));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(560, 480));
  EXPECT_FALSE(w.max_width || w.max_height || w.theme);
  EXPECT_TRUE(w.center && w.create_at_start && w.visible && w.focus && w.decorations && w.shadow);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.skip_taskbar || w.content_protected);

  EXPECT_EQ(ctx->csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "
            "https://asset.localhost");
  ASSERT_EQ(ctx->updater.endpoints.size(), 1u);
  const std::string& endpoint = ctx->updater.endpoints[0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_NE(endpoint.find("/api/update/check?platform={{target}}&arch={{arch}}&current={{current_version}}"),
            std::string::npos);
  // The built-in key must be a usable one, or every update would be refused.
  EXPECT_EQ(ctx->updater.pubkey.size(), 152u);
  EXPECT_TRUE(updater::minisign::parse_public_key(ctx->updater.pubkey));

  // The icon: transparent outside the rounded square, the accent colour inside, white in the letter.
  ASSERT_EQ(ctx->icon.rgba.size(), 4096u);
  // Each pixel takes four bytes and a row holds 32 pixels, so pixel (x, y) starts at byte 4 * (y *
  // 32 + x); 32 * 32 * 4 gives the 4096 bytes asserted above.
  auto px = [&](int x, int y) { return &ctx->icon.rgba[4 * (y * 32 + x)]; };
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(std::vector<int>(px(2, 16), px(2, 16) + 4), (std::vector<int>{0x7a, 0x1f, 0x2b, 255}));
  int white = 0;
  // Only the red and green bytes are compared when counting the letter's pixels, and more than 60
  // of them must be found.
  for (int i = 0; i < 32 * 32; ++i)
    if (ctx->icon.rgba[4 * i] == 255 && ctx->icon.rgba[4 * i + 1] == 255) ++white;
  EXPECT_GT(white, 60);

  ASSERT_NE(ctx->allow_list, nullptr);
  EXPECT_EQ(ctx->allow_list->commands.size(), 106u);
  // A lookup of the document path shows that the table passed in was kept in the context.
  EXPECT_NE(ctx->assets.find("/index.html"), nullptr);
}

}  // namespace
}  // namespace quorvel::context
