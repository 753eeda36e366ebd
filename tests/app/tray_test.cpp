/*
 * Tests create_tray against a fake shell. It checks the built tray and its menu, how a shell
 * failure and a missing icon are handled, and what each menu item and tray-icon mouse event does
 * to the app and the "main" window. Each test starts from a fresh FakeAppHandle with a default
 * icon set and one window. Menu and icon events are driven by calling the callbacks stored on the
 * fake tray.
 */
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/fake_shell.hpp"
#include "logging/log.hpp"
#include "test_support.hpp"
#include "updater/update_status.hpp"

namespace zoravik::tray {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAppHandle;
using fakes::FakeWindow;

shell::Icon test_icon() {
  shell::Icon icon;
  icon.width = 32;
  icon.height = 32;
  // 32 × 32 pixels × 4 RGBA bytes gives 4096 bytes, all 0x7f.
  icon.rgba.assign(32 * 32 * 4, 0x7f);
  return icon;
}

class TrayTest : public ::testing::Test {
 protected:
  // create_tray needs a default window icon, so every test gets one unless it removes it.
  void SetUp() override { app->set_default_window_icon(test_icon()); }
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  // This initializer uses app, which works because app is declared first and so is initialized
  // first.
  std::shared_ptr<FakeWindow> window = app->add_window("main");
};

TEST_F(TrayTest, BuildsTheTrayWithItsFourItemMenu) {
  ASSERT_TRUE(create_tray(app));
  auto tray = app->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_EQ(tray->tooltip, "Zoravik");
  EXPECT_FALSE(tray->show_menu_on_left_click);
  EXPECT_EQ(tray->icon.width, 32u);
  EXPECT_EQ(tray->icon.rgba, test_icon().rgba);
  ASSERT_EQ(tray->menu.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"show", "显示主窗口"},
      {"check_update", "检查更新…"},
      {"", ""},
      {"quit", "退出 Zoravik\tCtrl+Q"}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& item = tray->menu[i];
    EXPECT_EQ(item.id, expected[i].first);
    EXPECT_EQ(item.label, expected[i].second);
    // Only the third entry is a separator.
    EXPECT_EQ(item.separator, i == 2);
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.accelerator) << "no key combination is registered";
  }
}

TEST_F(TrayTest, ShellFailureIsReturned) {
  app->fail("build_tray", "no tray host");
  auto result = create_tray(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no tray host");
}

TEST_F(TrayTest, MissingIconEndsTheProcess) {
  // The threadsafe style re-runs the test binary for the death check instead of only forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        app->set_default_window_icon(std::nullopt);
        (void)create_tray(app);
      },
      "default window icon");
}

TEST_F(TrayTest, MenuShowShowsUnminimizesAndFocuses) {
  ASSERT_TRUE(create_tray(app));
  app->tray()->on_menu_event(*app, "show");
  EXPECT_EQ(window->calls().all(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

TEST_F(TrayTest, MenuQuitLogsAndExitsWithZero) {
  ASSERT_TRUE(create_tray(app));
  log::Capture capture;
  app->tray()->on_menu_event(*app, "quit");
  EXPECT_EQ(app->exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(
      capture.contains(log::Level::Info, log::target::kTray, "User requested quit from tray"));
}

TEST_F(TrayTest, UnknownItemsDoNothing) {
  ASSERT_TRUE(create_tray(app));
  // Ids must match exactly, so a different case or a trailing space is treated as unknown.
  for (const char* id : {"", "Show", "quit ", "separator"}) app->tray()->on_menu_event(*app, id);
  EXPECT_TRUE(window->calls().all().empty());
  EXPECT_TRUE(app->exit_codes().empty());
}

TEST_F(TrayTest, MenuCheckUpdateReturnsAtOnceAndLogsTheResult) {
  // Nothing listens on port 1: the check fails fast and reports no newer
  // version.
  testing::ScopedEnv env;
  env.set("ZORAVIK_UPDATE_URL", "http://127.0.0.1:1/zoravik/release.json");
  // The test puts a SharedUpdateStatus into the app state before creating the tray and firing
  // check_update.
  app->state().manage(std::make_shared<updater::SharedUpdateStatus>());
  ASSERT_TRUE(create_tray(app));
  log::Capture capture;
  app->tray()->on_menu_event(*app, "check_update");
  // The check finishes after on_menu_event returns, so the test polls the log for up to 30
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!capture.contains(log::Level::Info, log::target::kTray,
                           "Tray check_update done: available=false") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(capture.contains(log::Level::Info, log::target::kTray,
                               "Tray check_update done: available=false"));
}

struct IconCase {
  shell::TrayIconEvent event;
  bool shows;
};

TEST_F(TrayTest, OnlyALeftButtonReleaseShowsTheWindow) {
  using K = shell::TrayIconEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::MouseButtonState;
  const std::vector<IconCase> cases = {
      {{K::Click, B::Left, S::Up}, true},        {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},      {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},        {{K::Leave, B::Left, S::Up}, false},
  };
  ASSERT_TRUE(create_tray(app));
  for (const auto& c : cases) {
    // Clearing the calls before each case makes the show count apply to that one event.
    window->calls().clear();
    app->tray()->on_icon_event(*app, c.event);
    EXPECT_EQ(window->calls().count("show"), c.shows ? 1u : 0u)
        << static_cast<int>(c.event.kind) << " " << static_cast<int>(c.event.button) << " "
        << static_cast<int>(c.event.state);
  }
}

}  // namespace
}  // namespace zoravik::tray
