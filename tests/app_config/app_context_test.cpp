/*
 * Tests the built application context: identity and package data, build values, the single
 * window's settings, the embedded placeholder page and the default window icon. The context is
 * built once and shared by every test, and a build failure throws so each test that asks for it
 * fails with the error text.
 */
#include "app_config/app_context.hpp"

#include <gtest/gtest.h>

#include "support/app_version.hpp"

namespace zoravik::config {
namespace {

const AppContext& context() {
  // A function-local static builds the context on first use only.
  static const AppContext built = [] {
    auto result = build_app_context();
    if (!result) throw std::runtime_error(result.error());
    return std::move(*result);
  }();
  return built;
}

TEST(AppContext, IdentityAndPackage) {
  const auto& c = context();
  EXPECT_EQ(c.config.identity.product_name, "Zoravik");
  EXPECT_EQ(c.config.identity.version, APP_VERSION);
  EXPECT_EQ(c.config.identity.identifier, "app.zoravik.desktop");
  EXPECT_EQ(c.package.name, "Zoravik");
  EXPECT_EQ(c.package.package_name, "zoravik-desktop");
  EXPECT_EQ(c.package.authors, "");
  // The version must match 0.0.3 with empty pre-release and build parts.
  EXPECT_EQ(c.package.version, (SemanticVersion{0, 0, 3, "", ""}));
}

TEST(AppContext, BuildValues) {
  const auto& b = context().config.build;
  EXPECT_EQ(b.dev_url, "http://localhost:3000/");
  EXPECT_EQ(b.frontend_dist, "../../web/out");
  EXPECT_EQ(b.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.png"}));
}

TEST(AppContext, TheOneWindowIsHiddenCentredAndAtLeast960By600) {
  const auto& windows = context().config.windows;
  ASSERT_EQ(windows.size(), 1u);
  const auto& w = windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.content_path, "index.html");
  EXPECT_EQ(w.title, "Zoravik");
  EXPECT_EQ(w.size.width, 960);
  EXPECT_EQ(w.size.height, 600);
  ASSERT_TRUE(w.min_size);
  EXPECT_EQ(w.min_size->width, 960);
  EXPECT_EQ(w.min_size->height, 600);
  EXPECT_FALSE(w.max_size);
  EXPECT_FALSE(w.position);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_FALSE(w.maximized);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_FALSE(w.transparent);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.always_on_bottom);
  EXPECT_FALSE(w.visible_on_all_workspaces);
  EXPECT_FALSE(w.content_protected);
  EXPECT_FALSE(w.skip_taskbar);
  // Every one of these flags must be on.
  for (bool on : {w.resizable, w.maximizable, w.minimizable, w.closable, w.decorations, w.shadow,
                  w.focus, w.focusable}) {
    EXPECT_TRUE(on);
  }
}

TEST(AppContext, PlaceholderPageIsTheExact42BytesFromA46ByteStream) {
  const auto& assets = context().assets;
  const auto stored = assets.stored("/index.html");
  ASSERT_TRUE(stored);
  // The stored form of the page is 46 bytes and differs from the page that is served.
  EXPECT_EQ(stored->size(), 46u);
  const auto page = assets.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "\xEF\xBB\xBF<html><body>placeholder</body></html>\r\n");
  // 3 leading bytes + 37 bytes of markup + CRLF gives 42.
  EXPECT_EQ(page->size(), 42u);
}

TEST(AppContext, OtherAssetPathsFindNothing) {
  const auto& assets = context().assets;
  for (std::string_view path : {"index.html", "/", "", "/index.htm", "/INDEX.HTML", "/index.html/",
                                "/../index.html", "/favicon.ico"}) {
    // Only the exact key "/index.html" finds anything. A missing slash, a different case, a
    // trailing slash or a ".." segment all miss.
    EXPECT_FALSE(assets.get(path)) << path;
    EXPECT_FALSE(assets.stored(path)) << path;
  }
}

TEST(AppContext, DefaultIconIs32By32Rgba) {
  const auto& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes gives 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Alpha is the fourth byte of each pixel. For (16, 16) that is byte (16 × 32 + 16) × 4 + 3 =
  // 2115.
  const auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);  // rounded, transparent corner
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);  // opaque middle
  // The light mark on the brand-coloured square.
  const auto red = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4]; };
  EXPECT_GT(red(16, 9), 200);  // the Z's top bar
  EXPECT_LT(red(16, 4), 120);  // the square above it
}

}  // namespace
}  // namespace zoravik::config
