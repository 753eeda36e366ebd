// The tray from a TraySpec: labels exactly as given with no key combination registered, menu
// items and a left click reaching the program's handlers.
#include <gtest/gtest.h>

#include <QAction>
#include <QKeyEvent>

#include "shell_fixture.hpp"

namespace zoravik::shell::testing {
namespace {

class TrayTest : public ShellTest {};

TraySpec spec_with(std::vector<std::string>& menu_ids, std::vector<TrayIconEvent>& icon_events,
                   std::optional<Icon> icon) {
  TraySpec spec;
  spec.id = "main-tray";
  spec.icon = icon.value_or(Icon{});
  spec.tooltip = "Zoravik";
  spec.menu = {MenuItem{"show", "显示主窗口"}, MenuItem{"check_update", "检查更新…"},
               MenuItem{"", "", true, std::nullopt, true},
               MenuItem{"quit", "退出 Zoravik\tCtrl+Q"}};
  spec.show_menu_on_left_click = false;
  spec.on_menu_event = [&menu_ids](AppHandle&, const std::string& id) { menu_ids.push_back(id); };
  spec.on_icon_event = [&icon_events](AppHandle&, const TrayIconEvent& event) {
    icon_events.push_back(event);
  };
  return spec;
}

TEST_F(TrayTest, MenuLabelsAreKeptAndNoShortcutIsRegistered) {
  start_core({}, false);
  std::vector<std::string> menu_ids;
  std::vector<TrayIconEvent> icon_events;
  ASSERT_TRUE(core_->build_tray(spec_with(menu_ids, icon_events, core_->default_window_icon())));
  Tray* tray = core_->tray("main-tray");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->icon().toolTip().toStdString(), "Zoravik");
  EXPECT_FALSE(tray->icon().icon().isNull());

  const auto actions = tray->menu().actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(actions[0]->text().toStdString(), "显示主窗口");
  EXPECT_EQ(actions[3]->text().toStdString(), "退出 Zoravik\tCtrl+Q");
  for (QAction* action : actions) {
    EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
    EXPECT_TRUE(action->shortcuts().isEmpty());
  }

  // Ctrl+Q reaches nothing.
  QKeyEvent press(QEvent::ShortcutOverride, Qt::Key_Q, Qt::ControlModifier);
  QCoreApplication::sendEvent(&tray->menu(), &press);
  QCoreApplication::processEvents();
  EXPECT_TRUE(menu_ids.empty());

  actions[3]->trigger();
  actions[0]->trigger();
  EXPECT_EQ(menu_ids, (std::vector<std::string>{"quit", "show"}));
}

TEST_F(TrayTest, LeftClickIsAClickAtRelease) {
  start_core({}, false);
  std::vector<std::string> menu_ids;
  std::vector<TrayIconEvent> icon_events;
  ASSERT_TRUE(core_->build_tray(spec_with(menu_ids, icon_events, core_->default_window_icon())));
  Tray* tray = core_->tray("main-tray");
  ASSERT_NE(tray, nullptr);

  Q_EMIT tray->icon().activated(QSystemTrayIcon::Context);  // the right button: menu only
  Q_EMIT tray->icon().activated(QSystemTrayIcon::Trigger);
  ASSERT_EQ(icon_events.size(), 1u);
  EXPECT_EQ(icon_events[0].kind, TrayIconEvent::Kind::Click);
  EXPECT_EQ(icon_events[0].button, MouseButton::Left);
  EXPECT_EQ(icon_events[0].state, MouseButtonState::Up);
  EXPECT_FALSE(tray->menu().isVisible());
}

TEST_F(TrayTest, IconWhoseBytesDoNotMatchItsSizeIsAnError) {
  start_core({}, false);
  std::vector<std::string> menu_ids;
  std::vector<TrayIconEvent> icon_events;
  auto result = core_->build_tray(spec_with(menu_ids, icon_events, Icon{32, 32, {1, 2, 3}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid icon: 3 bytes for 32 x 32 pixels");
}

TEST_F(TrayTest, NotificationWithoutASessionBusIsAnError) {
  // The bus is read when first used; this process has not used it yet.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zoravik-test-bus", 1);
  start_core({}, false);
  auto result = core_->notify("title", "body");
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace zoravik::shell::testing
