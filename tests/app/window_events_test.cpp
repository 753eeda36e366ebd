/*
 * Tests the main window's event handling. Resize events start a delayed save of the window size to
 * window-state.json. A close request hides the window unless the shared close behaviour is exactly
 * "close". App-ready, the show fallback, a second instance and show_main_window each show the
 * window with their own mix of calls. Each test uses a fresh temporary home, set through
 * ZORAVIK_PORTABLE_HOME, so the state file is written there. Saves are either run to completion
 * with zero delay or awaited by polling.
 */
#include "main/window_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/param_name.hpp"
#include "fakes/fake_shell.hpp"
#include "logging/log.hpp"
#include "test_support.hpp"

namespace zoravik::app {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAppHandle;
using fakes::FakeWindow;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

constexpr auto kNoDelay = 0ms;

class WindowEventsTest : public ::testing::Test {
 protected:
  // The constructor body runs after the members are initialized, so the temporary home already
  // exists here. env is declared after home, so it is restored before the folder is removed.
  WindowEventsTest() { env.set("ZORAVIK_PORTABLE_HOME", home.path().string()); }

  TempDir home;
  ScopedEnv env;
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::shared_ptr<FakeWindow> window = app->add_window("main", {960, 600});
  std::shared_ptr<SharedCloseBehavior> close_behavior = std::make_shared<SharedCloseBehavior>();

  std::filesystem::path state_file() const { return home.path() / "window-state.json"; }
  void set_behavior(const std::string& text) {
    close_behavior->value.with([&](std::string& v) { v = text; });
  }
  void save_now() {
    // With zero delay, the save task runs to completion before save_now returns.
    app->runtime().run_to_completion_here(delayed_window_size_save(window, kNoDelay));
  }
};

TEST_F(WindowEventsTest, ResizeEventSavesTheSizeAfterTheDelay) {
  window->set_visible(true);
  attach_main_window_event_handler(app->runtime(), window, close_behavior, 1ms);
  window->fire_resized({1280, 800});
  // The save runs after the 1 ms delay in the background, so the test polls for the file and then
  // for its final text.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(state_file()); }));
  EXPECT_TRUE(eventually([&] {
    // The expected text has two-space indentation, with height written before width.
    return testing::read_file(state_file()).value_or("") ==
           "{\n  \"height\": 800,\n  \"width\": 1280\n}";
  }));
}

TEST_F(WindowEventsTest, EveryResizeEventStartsItsOwnSave) {
  window->set_visible(true);
  attach_main_window_event_handler(app->runtime(), window, close_behavior, 1ms);
  for (int i = 0; i < 5; ++i) window->fire_resized({1000u + i, 700});
  // Five is_maximized queries mean five separate saves, one per event.
  EXPECT_TRUE(eventually([&] { return window->calls().count("is_maximized") == 5; }));
}

TEST_F(WindowEventsTest, SaveSkippedWhileMaximized) {
  window->set_visible(true);
  window->set_maximized(true);
  save_now();
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  // The size is never read once the window is found maximized.
  EXPECT_EQ(window->calls().count("inner_size"), 0u);
}

TEST_F(WindowEventsTest, SaveSkippedWhileHidden) {
  window->set_visible(false);
  save_now();
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(WindowEventsTest, FailedQueriesLetTheSaveGoAhead) {
  window->set_visible(false);
  window->set_maximized(true);
  window->fail("is_maximized", "gone");
  window->fail("is_visible", "gone");
  save_now();
  // If the maximized and visible checks fail, the save is not blocked, even though the window is
  // set hidden and maximized.
  EXPECT_TRUE(std::filesystem::exists(state_file()));
}

struct CloseCase {
  std::string behavior;
  bool hides;
  // gtest uses this output to show which case failed.
  friend std::ostream& operator<<(std::ostream& out, const CloseCase& c) {
    return out << "'" << c.behavior << "'";
  }
};

class CloseRequestTest : public WindowEventsTest,
                         public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseRequestTest, HidesUnlessExactlyClose) {
  const auto& c = GetParam();
  window->set_visible(true);
  set_behavior(c.behavior);
  attach_main_window_event_handler(app->runtime(), window, close_behavior);
  log::Capture capture;
  const bool prevented = window->fire_close_requested();
  EXPECT_EQ(prevented, c.hides);
  // fire_close_requested returns true when the close was prevented. In that case the window must
  // also be hidden.
  EXPECT_EQ(window->visible(), !c.hides);
  EXPECT_TRUE(capture.contains(log::Level::Info, log::target::kApp,
                               "CloseRequested: behavior = '" + c.behavior + "'"));
  EXPECT_TRUE(capture.contains(
      log::Level::Info, log::target::kApp,
      c.hides ? "CloseRequested: hiding to tray" : "CloseRequested: allowing close (direct quit)"));
}

// Only the exact lowercase "close" lets the window close. "Tray", "close " and the empty text all
// hide it.
INSTANTIATE_TEST_SUITE_P(Behaviors, CloseRequestTest,
                         ::testing::Values(CloseCase{"tray", true}, CloseCase{"Tray", true},
                                           CloseCase{"close ", true}, CloseCase{"", true},
                                           CloseCase{"close", false}),
                         [](const auto& info) {
                           // The suffix keeps the empty behaviour from producing an empty name.
                           return testing::param_name(info.param.behavior +
                                                      (info.param.hides ? " hides" : " closes"));
                         });

TEST_F(WindowEventsTest, PoisonedCloseBehaviorCountsAsTray) {
  set_behavior("close");
  // Throwing inside with() leaves the holder unusable, even though its value was "close".
  EXPECT_ANY_THROW(
      close_behavior->value.with([](std::string&) { throw std::runtime_error("holder failed"); }));
  window->set_visible(true);
  attach_main_window_event_handler(app->runtime(), window, close_behavior);
  log::Capture capture;
  EXPECT_TRUE(window->fire_close_requested());
  EXPECT_FALSE(window->visible());
  // An unreadable behaviour is logged and handled as 'tray'.
  EXPECT_TRUE(
      capture.contains(log::Level::Info, log::target::kApp, "CloseRequested: behavior = 'tray'"));
}

TEST_F(WindowEventsTest, CloseBehaviorIsReadAtEveryRequest) {
  attach_main_window_event_handler(app->runtime(), window, close_behavior);
  // A fresh SharedCloseBehavior hides on close. The second request sees "close", which shows the
  // value is read at each request and not when the handler is attached.
  EXPECT_TRUE(window->fire_close_requested());
  set_behavior("close");
  EXPECT_FALSE(window->fire_close_requested());
}

TEST_F(WindowEventsTest, OtherEventsDoNothing) {
  attach_main_window_event_handler(app->runtime(), window, close_behavior);
  for (auto kind :
       {shell::WindowEventKind::Moved, shell::WindowEventKind::Focused,
        shell::WindowEventKind::ScaleFactorChanged, shell::WindowEventKind::ThemeChanged,
        shell::WindowEventKind::FileDrop, shell::WindowEventKind::Destroyed}) {
    EXPECT_FALSE(window->fire({kind, {}, {}}));
  }
  // None of these events queries or changes the window.
  EXPECT_TRUE(window->calls().all().empty());
}

TEST_F(WindowEventsTest, AppReadyShowsAndFocusesWithoutUnminimizing) {
  window->set_minimized(true);
  log::Capture capture;
  on_app_ready(*window);
  on_app_ready(*window);
  EXPECT_EQ(window->calls().all(),
            (std::vector<std::string>{"show", "set_focus", "show", "set_focus"}));
  EXPECT_TRUE(window->minimized());
  std::size_t lines = 0;
  for (const auto& r : capture.records())
    lines += r.message == "app-ready received; showing main window";
  EXPECT_EQ(lines, 2u);
}

TEST_F(WindowEventsTest, FallbackShowsTheWindowWhateverItsState) {
  window->set_visible(true);
  app->runtime().run_to_completion_here(show_window_fallback_task(window, kNoDelay));
  // The window is already visible, yet the fallback still calls show exactly once.
  EXPECT_EQ(window->calls().all(), std::vector<std::string>{"show"});
}

TEST_F(WindowEventsTest, SecondInstanceShowsUnminimizesAndFocuses) {
  window->set_minimized(true);
  window->fail("show", "ignored");
  on_second_instance(*app, {"--ignored"}, "/");
  // A failing show does not stop the unminimize and focus steps, and the arguments and working
  // folder have no effect.
  EXPECT_EQ(window->calls().all(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_FALSE(window->minimized());
  EXPECT_TRUE(window->focused());
}

TEST_F(WindowEventsTest, ShowMainWindowWithoutAWindowDoesNothing) {
  app->remove_window("main");
  show_main_window(*app);
  // The test still holds the window object, so its empty call list shows that nothing reached it.
  EXPECT_TRUE(window->calls().all().empty());
}

}  // namespace
}  // namespace zoravik::app
