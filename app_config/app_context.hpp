#pragma once
// The configuration built into the executable: identity, the one window, build values, the
// default window icon, the embedded placeholder page and the permission policy.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/permission_policy.hpp"
#include "semver/semver.hpp"
#include "support/expected.hpp"

namespace zoravik::config {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct WindowSettings {
  std::string label;
  bool create = true;
  std::string content_path;  // the application page, served from the embedded assets
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct BuildValues {
  std::string
      dev_url;  // serialised form of the parsed development address; release builds never load it
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
};

struct Configuration {
  Identity identity;
  BuildValues build;
  std::vector<WindowSettings> windows;
};

using SemanticVersion = semver::Version;

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct IconView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// Asset path to stored (brotli-compressed) bytes; looked up by exact path.
class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(std::map<std::string, std::span<const std::uint8_t>, std::less<>> stored)
      : stored_(std::move(stored)) {}
  // The stored bytes of an asset, as they are kept.
  std::optional<std::span<const std::uint8_t>> stored(std::string_view path) const;
  // The asset's decompressed bytes; nullopt for an unknown path.
  std::optional<std::string> get(std::string_view path) const;

 private:
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> stored_;
};

// The built-in asset table (static storage) that build_app_context moves into the context.
std::map<std::string, std::span<const std::uint8_t>, std::less<>> embedded_asset_table();

struct AppContext {
  Configuration config;
  PackageIdentity package;
  IconView default_window_icon;
  PermissionPolicy policy;
  EmbeddedAssets assets;
};

// Straight-line construction from constants; an error means a built-in constant failed to parse.
Result<AppContext> build_app_context();

}  // namespace zoravik::config
