// The main window as the configuration makes it, window operations from worker threads, the
// placeholder page through the application scheme, and the close and exit sequence.
#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QMimeData>
#include <QWidget>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "shell_fixture.hpp"

namespace zoravik::shell::testing {
namespace {

using json = nlohmann::json;

class WindowTest : public ShellTest {};

// The configured main window starts hidden, at its minimum size of 960 x 600, and refuses drops;
// an unknown label gives no window.
TEST_F(WindowTest, MainWindowIsCreatedHiddenWithItsConfiguredSize) {
  start_core();
  WebWindow& window = main_window();
  EXPECT_EQ(window.windowTitle().toStdString(), "Zoravik");
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.size(), QSize(960, 600));
  EXPECT_EQ(window.minimumSize(), QSize(960, 600));
  EXPECT_FALSE(window.acceptDrops());
  EXPECT_EQ(core_->get_window("other"), nullptr);
}

TEST_F(WindowTest, NoPartOfTheWindowTakesFileDrops) {
  start_core();
  // Showing the window and waiting for the bridge lets the web view build its child widgets before
  // they are listed below.
  ASSERT_TRUE(core_->get_window("main")->show());
  wait_for_bridge();
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/dropped.txt")});
  for (QWidget* target : main_window().findChildren<QWidget*>()) {
    EXPECT_FALSE(target->acceptDrops()) << target->metaObject()->className();
    // A drag of a file URL is offered to each child, and none may accept it.
    QDragEnterEvent enter(target->rect().center(), Qt::CopyAction, &files, Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_FALSE(enter.isAccepted()) << target->metaObject()->className();
  }
}

// The folder is found from the executable's folder: for an executable in /usr/bin it is
// /usr/share/zoravik.
TEST_F(WindowTest, ResourceFolderIsShareZoravikBesideTheExecutablesFolder) {
  start_core({}, false);
  auto dir = core_->resource_dir();
  ASSERT_TRUE(dir) << dir.error();
  const auto exe_dir = platform::exe_dir_if_known();
  ASSERT_TRUE(exe_dir);
  EXPECT_EQ(*dir, exe_dir->parent_path() / "share" / "zoravik");
}

TEST_F(WindowTest, OperationsFromAWorkerThreadAreAnsweredOnTheLoop) {
  start_core();
  auto window = core_->get_window("main");
  ASSERT_TRUE(window);

  // Each field holds the answer to one call made on the worker; the main thread reads them only
  // after it sees done.
  struct Seen {
    Result<bool> visible_before = false;
    Result<PhysicalSize> size_before = PhysicalSize{};
    Status shown;
    Result<bool> visible_after = false;
    Status resized;
    Result<PhysicalSize> size_after = PhysicalSize{};
    Status too_small;
    Result<PhysicalSize> size_clamped = PhysicalSize{};
    Status hidden;
    Result<bool> maximized = true;
  } seen;
  // Read on this thread while the worker runs; the release store also publishes `seen`.
  std::atomic<bool> done{false};
  // Each window call blocks until the loop thread answers, so joining at once would deadlock;
  // wait_until keeps this thread serving the loop while the worker waits.
  std::thread worker([&] {
    seen.visible_before = window->is_visible();
    seen.size_before = window->inner_size();
    seen.shown = window->show();
    seen.visible_after = window->is_visible();
    seen.resized = window->set_inner_size({1200, 700});
    seen.size_after = window->inner_size();
    // A size below the minimum still reports success, but the window stays at 960 x 600, as
    // size_clamped shows.
    seen.too_small = window->set_inner_size({300, 200});
    seen.size_clamped = window->inner_size();
    seen.maximized = window->is_maximized();
    seen.hidden = window->hide();
    done.store(true, std::memory_order_release);
  });
  // The worker waits for answers from this (the loop) thread.
  ASSERT_TRUE(wait_until([&] { return done.load(std::memory_order_acquire); }));
  // By now the worker has finished its calls, so the join only waits for the thread to exit.
  worker.join();

  ASSERT_TRUE(seen.visible_before);
  EXPECT_FALSE(*seen.visible_before);
  ASSERT_TRUE(seen.size_before);
  EXPECT_EQ(*seen.size_before, (PhysicalSize{960, 600}));
  EXPECT_TRUE(seen.shown);
  ASSERT_TRUE(seen.visible_after);
  EXPECT_TRUE(*seen.visible_after);
  EXPECT_TRUE(seen.resized);
  ASSERT_TRUE(seen.size_after);
  EXPECT_EQ(*seen.size_after, (PhysicalSize{1200, 700}));
  EXPECT_TRUE(seen.too_small);
  ASSERT_TRUE(seen.size_clamped);
  EXPECT_EQ(*seen.size_clamped, (PhysicalSize{960, 600}));  // the minimum holds
  ASSERT_TRUE(seen.maximized);
  EXPECT_FALSE(*seen.maximized);
  EXPECT_TRUE(seen.hidden);
  EXPECT_FALSE(main_window().isVisible());
}

// Events from showing the window can arrive first, so the wait looks for 1000 x 640 as the latest
// size rather than the only one.
TEST_F(WindowTest, ResizeEventsCarryThePhysicalInnerSize) {
  start_core();
  std::vector<PhysicalSize> sizes;
  core_->get_window("main")->on_window_event([&](const WindowEvent& event) {
    if (event.kind == WindowEventKind::Resized) sizes.push_back(event.size);
  });
  // A hidden window gets its resize events when it is shown.
  ASSERT_TRUE(core_->get_window("main")->show());
  ASSERT_TRUE(core_->get_window("main")->set_inner_size({1000, 640}));
  ASSERT_TRUE(wait_until([&] {
    return !sizes.empty() && sizes.back() == PhysicalSize{1000, 640};
  }));
  EXPECT_EQ(sizes.back(), (PhysicalSize{1000, 640}));
}

// A script sent before the first load finishes must run once, in the loaded page: a count of 1
// shows it was neither lost in the navigation nor run twice.
TEST_F(WindowTest, ScriptEvaluatedBeforeThePageLoadedRunsInThatPage) {
  start_core();
  // The set-up hook navigates the page this way while the first page is still loading.
  ASSERT_TRUE(
      core_->get_window("main")->eval("window.__evaluated = (window.__evaluated || 0) + 1"));
  ASSERT_TRUE(wait_until([&] { return eval_json(main_page(), "window.__evaluated") == json(1); }));
  // The URL confirms that the counter lives in the page served by the application scheme.
  EXPECT_EQ(main_page().url().toString().toStdString(), "zoravik://localhost/index.html");
  // Once loaded, a script runs at once.
  ASSERT_TRUE(core_->get_window("main")->eval("window.__evaluated += 1"));
  ASSERT_TRUE(wait_until([&] { return eval_json(main_page(), "window.__evaluated") == json(2); }));
}

TEST_F(WindowTest, PlaceholderPageIsServedExactly) {
  start_core();
  wait_for_bridge();
  EXPECT_EQ(main_page().url().toString().toStdString(), "zoravik://localhost/index.html");
  // A network error resolves with status -1 instead of rejecting, so every request gives a value
  // to inspect.
  const std::string fetch = R"JS(
    new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('GET', PATH);
      xhr.responseType = 'arraybuffer';
      xhr.onload = () => resolve({status: xhr.status, bytes: Array.from(new Uint8Array(xhr.response))});
      xhr.onerror = () => resolve({status: -1, bytes: []});
      xhr.send();
    }))JS";
  auto fetch_path = [&](const std::string& path) {
    std::string script = fetch;
    script.replace(script.find("PATH"), 4, json(path).dump());
    return await_js(main_page(), script);
  };

  auto page = fetch_path("/index.html");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->ok) << page->value;
  std::string bytes;
  // The bytes come back as JSON numbers 0 to 255 and are rebuilt into a string for an exact
  // comparison.
  for (const auto& b : page->value.at("bytes")) bytes.push_back(static_cast<char>(b.get<int>()));
  EXPECT_EQ(bytes, "\xEF\xBB\xBF<html><body>placeholder</body></html>\r\n");
  // 42 = 3 leading bytes + 37 bytes of markup + 2 for the \r\n; nothing may be added or stripped.
  EXPECT_EQ(bytes.size(), 42u);

  auto missing = fetch_path("/missing.html");
  ASSERT_TRUE(missing);
  // A missing file must not answer 200 and must have an empty body; a network error's -1 also
  // passes.
  EXPECT_NE(missing->value.at("status"), 200);
  EXPECT_TRUE(missing->value.at("bytes").empty());
}

TEST_F(WindowTest, PreventedCloseKeepsTheWindowAndAPlainCloseEndsTheApplication) {
  // The core is started here rather than by start_core, so this test's run handler sees the Ready
  // event.
  start_core({}, false);
  std::vector<std::string> seen;
  // Any event other than Ready or ExitRequested is recorded as exit.
  core_->start([&](AppHandle&, RunEvent event) {
    seen.push_back(event == RunEvent::Ready           ? "ready"
                   : event == RunEvent::ExitRequested ? "exit-requested"
                                                      : "exit");
  });
  ASSERT_TRUE(wait_until([&] { return !seen.empty(); }));
  ASSERT_EQ(seen, std::vector<std::string>{"ready"});
  auto window = core_->get_window("main");
  ASSERT_TRUE(window);

  bool prevent = true;
  int close_requests = 0;
  window->on_window_event([&](const WindowEvent& event) {
    if (event.kind != WindowEventKind::CloseRequested) return;
    ++close_requests;
    // Preventing the close keeps the window open and registered; the count right after close()
    // shows the handler runs during the call.
    if (prevent) event.prevent_close();
  });
  ASSERT_TRUE(window->show());
  main_window().close();
  EXPECT_EQ(close_requests, 1);
  ASSERT_NE(core_->web_window("main"), nullptr);
  EXPECT_TRUE(main_window().isVisible());

  prevent = false;
  // Without prevention, the close requests exit and the application exits, after which the main
  // window is no longer found.
  main_window().close();
  EXPECT_EQ(close_requests, 2);
  ASSERT_TRUE(wait_until([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit-requested", "exit"}));
  EXPECT_EQ(core_->get_window("main"), nullptr);
  // The handle kept by the program answers with an error now.
  EXPECT_FALSE(window->show());
}

}  // namespace
}  // namespace zoravik::shell::testing
