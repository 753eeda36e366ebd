/*
 * Assembles the program's built-in AppContext from constants. The identity and the single main
 * window go into a Configuration, together with the development address and bundle values. A
 * package identity carries the parsed version, and the permission policy, compile-time icon and
 * embedded asset table are added to it. Each step that parses or resolves a built-in value turns
 * failure into an error result, so the caller gets either a complete context or a message naming
 * the constant that failed.
 */
#include "app_config/app_context.hpp"

#include <boost/url/parse.hpp>

#include "app_config/default_icon.hpp"
#include "support/app_version.hpp"

namespace zoravik::config {
namespace {

constexpr std::string_view kProductName = "Zoravik";
constexpr std::string_view kIdentifier = "app.zoravik.desktop";
constexpr std::string_view kPackageName = "zoravik-desktop";
constexpr std::string_view kDescription = "Zoravik desktop application (Qt WebEngine window shell)";
constexpr std::string_view kDevUrl = "http://localhost:3000/";
constexpr std::string_view kFrontendDist = "../../web/out";
constexpr std::string_view kMainWindowLabel = "main";
constexpr std::string_view kMainWindowContent = "index.html";
constexpr LogicalSize kMainWindowSize{960, 600};

// Builds the only window entry; its label "main" is the name the permission capability's window
// pattern matches.
WindowSettings main_window() {
  WindowSettings w;
  w.label = kMainWindowLabel;
  w.create = true;
  w.content_path = kMainWindowContent;
  w.title = kProductName;
  // The shell's defaults differ in all of these, so each is stated here.
  w.size = kMainWindowSize;
  w.min_size = kMainWindowSize;
  w.max_size = std::nullopt;
  w.position = std::nullopt;
  w.center = true;
  w.visible = false;  // shown by code once the page is ready
  w.drag_drop_enabled = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = w.shadow = w.focus = w.focusable = true;
  w.fullscreen = w.maximized = w.transparent = false;
  w.always_on_top = w.always_on_bottom = w.visible_on_all_workspaces = false;
  w.content_protected = w.skip_taskbar = false;
  return w;
}

}  // namespace

Result<AppContext> build_app_context() {
  Configuration config;
  config.identity = {std::string(kProductName), std::string(APP_VERSION), std::string(kIdentifier)};
  config.windows.push_back(main_window());

  // The stored string comes from the parsed URL's buffer, so an address that fails to parse is
  // never kept.
  auto dev_url = boost::urls::parse_absolute_uri(kDevUrl);
  if (!dev_url) return unexpected(std::string("built-in development address does not parse"));
  config.build.dev_url = std::string(dev_url->buffer());
  config.build.frontend_dist = kFrontendDist;
  config.build.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                               "icons/icon.png"};

  // The same APP_VERSION that fills identity.version as text is parsed here, and the package's
  // author field stays empty.
  auto version = semver::parse(APP_VERSION);
  if (!version) return unexpected(std::string("built-in version does not parse"));
  PackageIdentity package{std::string(kProductName), std::move(*version), std::string(),
                          std::string(kDescription), std::string(kPackageName)};

  auto policy = build_permission_policy();
  if (!policy) return unexpected(std::string("built-in permission policy does not resolve"));

  // IconView only spans the icon bytes, which live in static storage, so the context may outlive
  // this call.
  const auto icon = default_icon_rgba();
  return AppContext{std::move(config), std::move(package),
                    IconView{kDefaultIconSide, kDefaultIconSide, icon}, std::move(*policy),
                    EmbeddedAssets(embedded_asset_table())};
}

}  // namespace zoravik::config
