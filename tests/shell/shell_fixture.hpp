#pragma once
// A running shell core in this test process: the real built-in configuration, the real windows
// and page bridge, driven by processing the toolkit's events until a condition holds.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWebEnginePage>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell_core.hpp"

namespace zoravik::shell::testing {

// Generous: the first page of a process starts the whole web engine.
inline constexpr int kWaitMs = 60000;

inline bool wait_until(const std::function<bool()>& done, int timeout_ms = kWaitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The value of a script expression, read back as JSON text.
inline std::optional<nlohmann::json> eval_json(QWebEnginePage& page, const std::string& expr) {
  std::optional<QString> text;
  page.runJavaScript(QString::fromStdString("JSON.stringify(" + expr + ")"),
                     [&text](const QVariant& value) { text = value.toString(); });
  if (!wait_until([&] { return text.has_value(); })) return std::nullopt;
  if (text->isEmpty()) return nlohmann::json();  // undefined
  return nlohmann::json::parse(text->toStdString(), nullptr, false);
}

struct Settled {
  bool ok = false;
  nlohmann::json value;
};

// Runs a script whose value is a promise and waits until it settles.
inline std::optional<Settled> await_js(QWebEnginePage& page, const std::string& promise_expr) {
  static int next_slot = 0;
  const std::string slot = "window.__test_result_" + std::to_string(++next_slot);
  page.runJavaScript(
      QString::fromStdString("Promise.resolve().then(() => (" + promise_expr + ")).then(v => { " +
                             slot + " = {ok: true, value: v === undefined ? null : v}; }, e => { " +
                             slot + " = {ok: false, value: String(e)}; }); 0"));
  std::optional<Settled> settled;
  const bool done = wait_until([&] {
    auto result = eval_json(page, slot);
    if (!result || result->is_null() || !result->is_object()) return false;
    settled = Settled{result->at("ok").get<bool>(), result->at("value")};
    return true;
  });
  if (!done) return std::nullopt;
  return settled;
}

class ShellTest : public ::testing::Test {
 protected:
  // A core built from the program's own configuration, with its windows created unless the test
  // lets start() create them.
  // workers: the run time's worker threads, 0 for one per core.
  void start_core(InvokeHandler dispatcher = {}, bool with_windows = true,
                  std::size_t workers = 0) {
    auto context = config::build_app_context();
    ASSERT_TRUE(context) << context.error();
    CoreOptions options{std::move(*context)};
    options.dispatcher = std::move(dispatcher);
    options.persistent_profile = false;
    options.runtime_workers = workers;
    options.notifications = true;
    core_ = ShellCore::create(std::move(options));
    ASSERT_TRUE(core_);
    if (with_windows) ASSERT_TRUE(core_->create_windows());
  }

  WebWindow& main_window() { return *core_->web_window("main"); }
  QWebEnginePage& main_page() { return *main_window().page(); }

  // Waits until the page in the main window has its bridge.
  void wait_for_bridge() {
    ASSERT_TRUE(wait_until([&] {
      auto kind = eval_json(main_page(), "typeof window.__ZORAVIK_IPC__");
      return kind && *kind == "object";
    }));
  }

  std::shared_ptr<ShellCore> core_;
};

}  // namespace zoravik::shell::testing
