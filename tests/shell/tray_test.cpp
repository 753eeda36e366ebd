// The tray from a TraySpec: labels exactly as given with no key combination registered, menu
// items and a left click reaching the program's handlers.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include "shell_fixture.hpp"

namespace zoravik::shell::testing {
namespace {

class TrayTest : public ShellTest {};

// The handlers capture both vectors by reference, so the caller must keep them alive for as long
// as the tray can fire events.
TraySpec spec_with(std::vector<std::string>& menu_ids, std::vector<TrayIconEvent>& icon_events,
                   std::optional<Icon> icon) {
  TraySpec spec;
  spec.id = "main-tray";
  spec.icon = icon.value_or(Icon{});
  spec.tooltip = "Zoravik";
  // The third entry becomes the separator checked at actions[2], and the tab and Ctrl+Q in the
  // last label must stay plain label text.
  spec.menu = {MenuItem{"show", "显示主窗口"}, MenuItem{"check_update", "检查更新…"},
               MenuItem{"", "", true, std::nullopt, true},
               MenuItem{"quit", "退出 Zoravik\tCtrl+Q"}};
  // With the menu off for left clicks, a left click is passed to on_icon_event alone, and the menu
  // stays hidden.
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
  // Passing default_window_icon() makes the icon non-null, which the check below relies on.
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
  // If the label's Ctrl+Q had become a shortcut, this override event could trigger quit; no menu
  // event may follow.
  QCoreApplication::sendEvent(&tray->menu(), &press);
  QCoreApplication::processEvents();
  EXPECT_TRUE(menu_ids.empty());

  // Triggering out of menu order shows that ids are recorded in the order the actions fire.
  actions[3]->trigger();
  actions[0]->trigger();
  EXPECT_EQ(menu_ids, (std::vector<std::string>{"quit", "show"}));
}

// Stands in for the X11 tray's icon widget, which reports Trigger from its press handler.
class X11TrayIconWidget final : public QWidget {
 public:
  // The 22 by 22 size makes (11, 10) a point on the icon and (300, 10) a point off it.
  explicit X11TrayIconWidget(QSystemTrayIcon& icon) : icon_(icon) { resize(22, 22); }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // Trigger is emitted on the press itself, so the tray must hold it back until a matching
    // release.
    if (event->button() == Qt::LeftButton) Q_EMIT icon_.activated(QSystemTrayIcon::Trigger);
    if (event->button() == Qt::RightButton) Q_EMIT icon_.activated(QSystemTrayIcon::Context);
  }

 private:
  QSystemTrayIcon& icon_;
};

void send_mouse(QWidget& widget, QEvent::Type type, Qt::MouseButton button, QPointF at) {
  // As with real events, a press reports its own button as held and a release reports none held.
  const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? button : Qt::NoButton;
  QMouseEvent event(type, at, widget.mapToGlobal(at), button, held, Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

class TrayClickTest : public TrayTest {
 protected:
  void SetUp() override {
    start_core({}, false);
    ASSERT_TRUE(core_->build_tray(spec_with(menu_ids, icon_events, core_->default_window_icon())));
    tray = core_->tray("main-tray");
    ASSERT_NE(tray, nullptr);
    widget = std::make_unique<X11TrayIconWidget>(tray->icon());
    // Only this widget's presses and releases are tracked, so a press elsewhere cannot hold a
    // click back.
    tray->left_release().watch(widget.get());
  }

  static constexpr TrayIconEvent kLeftClick{TrayIconEvent::Kind::Click, MouseButton::Left,
                                            MouseButtonState::Up};
  std::vector<std::string> menu_ids;
  std::vector<TrayIconEvent> icon_events;
  Tray* tray = nullptr;
  std::unique_ptr<X11TrayIconWidget> widget;
};

// Only kind, button and state are compared; any other fields of the events are ignored.
bool same(const TrayIconEvent& a, const TrayIconEvent& b) {
  return a.kind == b.kind && a.button == b.button && a.state == b.state;
}

// The press emits Trigger at once, yet the handler may run only after a release on the icon.
TEST_F(TrayClickTest, LeftClickCountsAtItsReleaseNotAtItsPress) {
  send_mouse(*widget, QEvent::MouseButtonPress, Qt::LeftButton, {10, 10});
  EXPECT_TRUE(icon_events.empty()) << "the press alone reached the handler";
  send_mouse(*widget, QEvent::MouseButtonRelease, Qt::LeftButton, {11, 10});
  ASSERT_EQ(icon_events.size(), 1u);
  EXPECT_TRUE(same(icon_events[0], kLeftClick));
  EXPECT_FALSE(tray->menu().isVisible());

  // A press dragged off the icon and released elsewhere is no click.
  send_mouse(*widget, QEvent::MouseButtonPress, Qt::LeftButton, {10, 10});
  // The release at x = 300 lies outside the 22-pixel-wide widget, so the held press is dropped
  // without an event.
  send_mouse(*widget, QEvent::MouseButtonRelease, Qt::LeftButton, {300, 10});
  EXPECT_EQ(icon_events.size(), 1u);
}

TEST_F(TrayClickTest, RightButtonOpensNoClickAndAFinishedClickCountsAtOnce) {
  // A right press emits Context, which must not count as a click.
  send_mouse(*widget, QEvent::MouseButtonPress, Qt::RightButton, {10, 10});
  send_mouse(*widget, QEvent::MouseButtonRelease, Qt::RightButton, {10, 10});
  EXPECT_TRUE(icon_events.empty());
  // Tray hosts that report the activation after the click: no press is held.
  Q_EMIT tray->icon().activated(QSystemTrayIcon::Trigger);
  ASSERT_EQ(icon_events.size(), 1u);
  EXPECT_TRUE(same(icon_events[0], kLeftClick));
}

TEST_F(TrayClickTest, APressWhoseReleaseNeverComesIsForgotten) {
  // The pointer leaves the icon with the button held and is released elsewhere: the release
  // never reaches the icon.
  send_mouse(*widget, QEvent::MouseButtonPress, Qt::LeftButton, {10, 10});
  // The Leave event clears the held press; otherwise the Trigger below would wait for a release
  // that never comes.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(widget.get(), &leave);
  EXPECT_TRUE(icon_events.empty());
  // A host that reports a finished click: it counts at once, it does not wait for a release.
  Q_EMIT tray->icon().activated(QSystemTrayIcon::Trigger);
  ASSERT_EQ(icon_events.size(), 1u);
  EXPECT_TRUE(same(icon_events[0], kLeftClick));
}

TEST_F(TrayClickTest, PressesOnOtherWidgetsAreNotSeen) {
  QWidget other;
  other.resize(50, 50);
  // The press goes to a widget that is not watched, so nothing is held and the Trigger counts at
  // once.
  send_mouse(other, QEvent::MouseButtonPress, Qt::LeftButton, {10, 10});
  Q_EMIT tray->icon().activated(QSystemTrayIcon::Trigger);
  ASSERT_EQ(icon_events.size(), 1u) << "a press elsewhere held the click back";
  EXPECT_TRUE(same(icon_events[0], kLeftClick));
}

TEST_F(TrayTest, IconWhoseBytesDoNotMatchItsSizeIsAnError) {
  start_core({}, false);
  std::vector<std::string> menu_ids;
  std::vector<TrayIconEvent> icon_events;
  // Three bytes cannot describe 32 x 32 = 1024 pixels, so building the tray fails, and the message
  // gives both the byte count and the size.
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
