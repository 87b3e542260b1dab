#include "context/context.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>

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
  EXPECT_EQ(w.title, "Quorvel");
  // The window shows the page from the table, opens at a size it admits, and is the one the
  // built-in commands are granted to.
  EXPECT_NE(ctx->assets.find("/" + w.url), nullptr) << w.url;
  EXPECT_GE(w.width, w.min_width);
  EXPECT_GE(w.height, w.min_height);
  ASSERT_NE(ctx->allow_list, nullptr);
  const AllowedCommand* listen = ctx->allow_list->find("plugin:event|listen");
  ASSERT_NE(listen, nullptr);
  EXPECT_TRUE(glob_match(listen->window_pattern, w.label)) << w.label;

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
  auto px = [&](int x, int y) { return &ctx->icon.rgba[4 * (y * 32 + x)]; };
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(std::vector<int>(px(2, 16), px(2, 16) + 4), (std::vector<int>{0x7a, 0x1f, 0x2b, 255}));
  int white = 0;
  for (int i = 0; i < 32 * 32; ++i)
    if (ctx->icon.rgba[4 * i] == 255 && ctx->icon.rgba[4 * i + 1] == 255) ++white;
  EXPECT_GT(white, 60);

  EXPECT_EQ(ctx->allow_list->commands.size(), 106u);
  EXPECT_NE(ctx->assets.find("/index.html"), nullptr);
}

// The base policy as directive name -> sources.
std::map<std::string, std::set<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream parts(policy);
  for (std::string part; std::getline(parts, part, ';');) {
    std::istringstream words(part);
    std::string name;
    if (!(words >> name)) continue;
    auto& sources = out[name];
    for (std::string source; words >> source;) sources.insert(source);
  }
  return out;
}

// What the page needs is admitted; nothing from elsewhere, and no text run as script. (The real
// window shows the policy in force.)
TEST(AppContext, PolicyAdmitsThePageAndNothingElse) {
  auto ctx = generated_context(embedded_asset_table());
  ASSERT_TRUE(ctx);
  auto d = directives(ctx->csp);
  EXPECT_EQ(d["default-src"], (std::set<std::string>{"'self'"})) << ctx->csp;
  for (const char* image : {"'self'", "data:", kAssetProtocolOrigin}) EXPECT_TRUE(d["img-src"].count(image)) << image;
  EXPECT_TRUE(d["style-src"].count("'self'")) << ctx->csp;
  for (const auto& [name, sources] : d)
    for (const char* wide : {"*", "http:", "https:", "'unsafe-eval'"}) EXPECT_FALSE(sources.count(wide)) << name;
}

}  // namespace
}  // namespace quorvel::context
