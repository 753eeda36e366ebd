/*
 * Describes the tray as a shell::TraySpec for the shell to build, then routes its events: menu
 * choices arrive at on_tray_menu_event by item id, and icon clicks arrive at on_tray_icon_event.
 * The menu pairs the ids from the header with the labels defined here. The update entry spawns
 * tray_check_update_task on the application's run time rather than waiting for the network inside
 * the callback.
 */
#include "tray/tray.hpp"

#include <cstdio>
#include <cstdlib>

#include "logging/log.hpp"
#include "main_window/main_window.hpp"
#include "updater/updater.hpp"

namespace zoravik::tray {

namespace {

constexpr std::string_view kShowLabel = "显示主窗口";
constexpr std::string_view kCheckUpdateLabel = "检查更新…";
// The text after the tab is only a hint: no key combination is registered.
constexpr std::string_view kQuitLabel = "退出 Zoravik\tCtrl+Q";

constexpr auto kQuitLog = "User requested quit from tray";
constexpr auto kCheckDoneLog = "Tray check_update done: available={}";
constexpr auto kMissingIcon = "default window icon";

shell::MenuItem item(std::string_view id, std::string_view label) {
  return shell::MenuItem{std::string(id), std::string(label), true, std::nullopt, false};
}

shell::MenuItem separator() {
  return shell::MenuItem{{}, {}, true, std::nullopt, true};
}

}  // namespace

shell::TraySpec tray_spec(const std::shared_ptr<shell::AppHandle>& app) {
  auto icon = app->default_window_icon();
  if (!icon) {
    // The built-in configuration always carries one.
    std::fprintf(stderr, "broken invariant: %s\n", kMissingIcon);
    std::abort();
  }
  shell::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.icon = std::move(*icon);
  spec.tooltip = std::string(kTooltip);
  spec.menu = {item(kShowItem, kShowLabel), item(kCheckUpdateItem, kCheckUpdateLabel), separator(),
               item(kQuitItem, kQuitLabel)};
  // A left click does not open the menu; on_tray_icon_event shows the main window for it instead.
  spec.show_menu_on_left_click = false;
  std::weak_ptr<shell::AppHandle> weak_app = app;
  // When the application is already gone, the event is dropped without effect.
  spec.on_menu_event = [weak_app](shell::AppHandle&, const std::string& item_id) {
    if (auto app = weak_app.lock()) on_tray_menu_event(app, item_id);
  };
  // The shell passes the application in, so this handler captures nothing.
  spec.on_icon_event = [](shell::AppHandle& app, const shell::TrayIconEvent& event) {
    on_tray_icon_event(app, event);
  };
  return spec;
}

Status create_tray(const std::shared_ptr<shell::AppHandle>& app) {
  return app->build_tray(tray_spec(app));
}

// Ids other than the three known ones are ignored.
void on_tray_menu_event(const std::shared_ptr<shell::AppHandle>& app, std::string_view item_id) {
  if (item_id == kShowItem) {
    app::show_main_window(*app);
  } else if (item_id == kCheckUpdateItem) {
    // The task holds its own shared handle, so the application stays alive until the check ends.
    app->runtime().spawn(tray_check_update_task(app));
  } else if (item_id == kQuitItem) {
    log::info(log::target::kTray, kQuitLog);
    app->exit(0);
  }
}

void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event) {
  // Only the release of a left click counts; presses, other buttons and other event kinds do
  // nothing.
  const bool left_release = event.kind == shell::TrayIconEvent::Kind::Click &&
                            event.button == shell::MouseButton::Left &&
                            event.state == shell::MouseButtonState::Up;
  if (left_release) app::show_main_window(app);
}

rt::asio::awaitable<void> tray_check_update_task(std::shared_ptr<shell::AppHandle> app) {
  const updater::UpdateStatus status = co_await updater::check_for_update(app);
  log::info(log::target::kTray, kCheckDoneLog, status.available);
}

}  // namespace zoravik::tray
