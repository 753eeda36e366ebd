#pragma once
// Header-only fakes of the window shell for tests: every call is recorded, results can be
// scripted, and the application handle owns a real run time.
//
//   auto app = std::make_shared<zoravik::fakes::FakeAppHandle>();
//   auto window = app->add_window("main", {960, 600});
//   window->fail("show", "no display");              // later show() calls return this error
//   auto call = zoravik::fakes::make_invocation(app, "set_close_behavior", {{"behavior", "tray"}});
//   handler(call);
//   auto reply = call->wait_reply();                 // blocks until resolve() or reject()
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell_api/shell_api.hpp"
#include "support/expected.hpp"

namespace zoravik::fakes {

// Failures scripted per operation name; an operation without one succeeds.
class ScriptedFailures {
 public:
  void fail(const std::string& operation, std::string error) {
    std::lock_guard lock(mutex_);
    errors_[operation] = std::move(error);
  }
  void succeed(const std::string& operation) {
    std::lock_guard lock(mutex_);
    errors_.erase(operation);
  }
  std::optional<std::string> error_for(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto it = errors_.find(operation);
    if (it == errors_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> errors_;
};

// Recorded calls in the order they came, as short texts such as "show" or "set_inner_size 800x600".
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(std::string_view call) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += (c == call) ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label, shell::PhysicalSize size = {960, 600})
      : label_(std::move(label)), size_(size) {}

  // --- shell::Window ---
  std::string label() const override { return label_; }
  Status show() override {
    return record("show", [&] { visible_ = true; });
  }
  Status hide() override {
    return record("hide", [&] { visible_ = false; });
  }
  Status unminimize() override {
    return record("unminimize", [&] { minimized_ = false; });
  }
  Status set_focus() override {
    return record("set_focus", [&] { focused_ = true; });
  }
  Result<bool> is_maximized() override { return query("is_maximized", maximized_); }
  Result<bool> is_visible() override { return query("is_visible", visible_); }
  Result<shell::PhysicalSize> inner_size() override { return query("inner_size", size_); }
  Status set_inner_size(shell::PhysicalSize size) override {
    calls_.add("set_inner_size " + std::to_string(size.width) + "x" + std::to_string(size.height));
    if (auto error = failures_.error_for("set_inner_size")) return unexpected(*error);
    std::lock_guard lock(mutex_);
    size_ = size;
    return {};
  }
  Status eval(const std::string& script) override {
    calls_.add("eval " + script);
    if (auto error = failures_.error_for("eval")) return unexpected(*error);
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
    return {};
  }
  void on_window_event(std::function<void(const shell::WindowEvent&)> handler) override {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }

  // --- scripting ---
  // Later calls of this operation ("show", "inner_size", ...) return this error.
  void fail(const std::string& operation, std::string error) {
    failures_.fail(operation, std::move(error));
  }
  void succeed(const std::string& operation) { failures_.succeed(operation); }
  void set_maximized(bool value) { set(maximized_, value); }
  void set_visible(bool value) { set(visible_, value); }
  void set_minimized(bool value) { set(minimized_, value); }
  void set_size(shell::PhysicalSize value) { set(size_, value); }

  // Delivers an event to every registered handler on the calling thread, as the shell's event
  // loop would. Returns true when a handler prevented the close.
  bool fire(shell::WindowEvent event) {
    bool prevented = false;
    if (!event.prevent_close) event.prevent_close = [&prevented] { prevented = true; };
    std::vector<std::function<void(const shell::WindowEvent&)>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
    }
    for (auto& h : handlers) h(event);
    return prevented;
  }
  bool fire_close_requested() { return fire({shell::WindowEventKind::CloseRequested, {}, {}}); }
  void fire_resized(shell::PhysicalSize size) {
    set_size(size);
    fire({shell::WindowEventKind::Resized, size, {}});
  }

  // --- inspection ---
  bool visible() const { return get(visible_); }
  bool minimized() const { return get(minimized_); }
  bool focused() const { return get(focused_); }
  shell::PhysicalSize size() const { return get(size_); }
  std::vector<std::string> scripts() const { return get(scripts_); }
  std::size_t handler_count() const { return get(handlers_).size(); }
  const CallLog& calls() const { return calls_; }
  CallLog& calls() { return calls_; }

 private:
  template <class Fn>
  Status record(const std::string& operation, Fn apply) {
    calls_.add(operation);
    if (auto error = failures_.error_for(operation)) return unexpected(*error);
    std::lock_guard lock(mutex_);
    apply();
    return {};
  }
  template <class T>
  Result<T> query(const std::string& operation, const T& field) {
    calls_.add(operation);
    if (auto error = failures_.error_for(operation)) return unexpected(*error);
    std::lock_guard lock(mutex_);
    return field;
  }
  template <class T>
  void set(T& field, T value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
  }
  template <class T>
  T get(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }

  const std::string label_;
  mutable std::mutex mutex_;
  shell::PhysicalSize size_;
  bool visible_ = false;
  bool maximized_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  std::vector<std::string> scripts_;
  std::vector<std::function<void(const shell::WindowEvent&)>> handlers_;
  ScriptedFailures failures_;
  CallLog calls_;
};

struct EmittedEvent {
  std::string event;
  nlohmann::json payload;
};

class FakeAppHandle : public shell::AppHandle {
 public:
  // A small real run time; enough for tests on a two-core machine.
  explicit FakeAppHandle(std::size_t workers = 2, std::size_t blocking_threads = 4)
      : runtime_(std::make_unique<rt::Runtime>(workers, blocking_threads)) {}
  // Stops the run time first so that no task still uses the handle. When a task drops the last
  // reference, the run time cannot join its own thread: another thread finishes it then.
  // Shared states go before the run time: some (a one-shot sender) use its services when they
  // are destroyed.
  ~FakeAppHandle() override {
    if (runtime_->io().get_executor().running_in_this_thread() ||
        runtime_->blocking_pool().running_in_this_thread()) {
      std::thread([state = std::move(state_), runtime = std::move(runtime_)]() mutable {
        runtime->shutdown();
        state.reset();
        runtime.reset();
      }).detach();
    } else {
      runtime_->shutdown();
      state_.reset();
    }
  }

  // --- shell::AppHandle ---
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  shell::StateMap& state() override { return *state_; }
  rt::Runtime& runtime() override { return *runtime_; }
  Result<std::filesystem::path> resource_dir() override {
    calls_.add("resource_dir");
    if (auto error = failures_.error_for("resource_dir")) return unexpected(*error);
    std::lock_guard lock(mutex_);
    return resource_dir_;
  }
  std::optional<shell::Icon> default_window_icon() const override {
    std::lock_guard lock(mutex_);
    return icon_;
  }
  Status build_tray(shell::TraySpec spec) override {
    calls_.add("build_tray");
    if (auto error = failures_.error_for("build_tray")) return unexpected(*error);
    std::lock_guard lock(mutex_);
    tray_ = std::move(spec);
    return {};
  }
  Status notify(const std::string& title, const std::string& body) override {
    calls_.add("notify " + title);
    if (auto error = failures_.error_for("notify")) return unexpected(*error);
    std::lock_guard lock(mutex_);
    notifications_.emplace_back(title, body);
    return {};
  }
  Status emit(const std::string& event, const nlohmann::json& payload) override {
    calls_.add("emit " + event);
    if (auto error = failures_.error_for("emit")) return unexpected(*error);
    std::vector<std::function<void(const nlohmann::json&)>> listeners;
    {
      std::lock_guard lock(mutex_);
      emitted_.push_back({event, payload});
      for (const auto& [id, l] : listeners_) {
        if (l.first == event) listeners.push_back(l.second);
      }
    }
    for (auto& l : listeners) l(payload);
    return {};
  }
  std::uint32_t listen(const std::string& event,
                       std::function<void(const nlohmann::json& payload)> handler) override {
    calls_.add("listen " + event);
    std::lock_guard lock(mutex_);
    const std::uint32_t id = next_listener_++;
    listeners_.emplace(id, std::make_pair(event, std::move(handler)));
    return id;
  }
  void exit(int code) override {
    calls_.add("exit " + std::to_string(code));
    std::function<void(int)> hook;
    {
      std::lock_guard lock(mutex_);
      exit_codes_.push_back(code);
      hook = on_exit_;
    }
    if (hook) hook(code);
  }

  // --- scripting ---
  std::shared_ptr<FakeWindow> add_window(std::string label, shell::PhysicalSize size = {960, 600}) {
    auto window = std::make_shared<FakeWindow>(label, size);
    std::lock_guard lock(mutex_);
    windows_[std::move(label)] = window;
    return window;
  }
  void remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  // Later calls of this operation ("resource_dir", "build_tray", "notify", "emit") fail.
  void fail(const std::string& operation, std::string error) {
    failures_.fail(operation, std::move(error));
  }
  void succeed(const std::string& operation) { failures_.succeed(operation); }
  void set_resource_dir(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    resource_dir_ = std::move(dir);
  }
  void set_default_window_icon(std::optional<shell::Icon> icon) {
    std::lock_guard lock(mutex_);
    icon_ = std::move(icon);
  }
  // Runs on every exit() call (for example to stop a loop the test drives).
  void on_exit(std::function<void(int)> hook) {
    std::lock_guard lock(mutex_);
    on_exit_ = std::move(hook);
  }
  // Delivers a page event to the application's listeners, as a page's emit would.
  void deliver(const std::string& event, const nlohmann::json& payload) {
    std::vector<std::function<void(const nlohmann::json&)>> listeners;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, l] : listeners_) {
        if (l.first == event) listeners.push_back(l.second);
      }
    }
    for (auto& l : listeners) l(payload);
  }

  // --- inspection ---
  std::optional<shell::TraySpec> tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
  }
  std::vector<std::pair<std::string, std::string>> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  std::vector<EmittedEvent> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }
  const CallLog& calls() const { return calls_; }
  CallLog& calls() { return calls_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::unique_ptr<shell::StateMap> state_ = std::make_unique<shell::StateMap>();
  std::filesystem::path resource_dir_;
  std::optional<shell::Icon> icon_;
  std::optional<shell::TraySpec> tray_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<EmittedEvent> emitted_;
  std::map<std::uint32_t, std::pair<std::string, std::function<void(const nlohmann::json&)>>>
      listeners_;
  std::uint32_t next_listener_ = 1;
  std::vector<int> exit_codes_;
  std::function<void(int)> on_exit_;
  ScriptedFailures failures_;
  CallLog calls_;
  // Last member: destroyed (and its threads joined) before anything a task might still touch.
  std::unique_ptr<rt::Runtime> runtime_;
};

// What a page-command call was answered with.
struct Reply {
  bool resolved = false;                 // false: rejected
  nlohmann::json value;                  // resolve's value (parsed, for resolve_json_text)
  std::string error;                     // reject's text
  std::optional<std::string> json_text;  // the exact text given to resolve_json_text
};

class FakeInvocation : public shell::Invocation {
 public:
  FakeInvocation(std::shared_ptr<shell::AppHandle> app, std::string command, nlohmann::json args)
      : app_(std::move(app)), command_(std::move(command)), args_(std::move(args)) {}

  // --- shell::Invocation ---
  const std::string& command() const override { return command_; }
  const nlohmann::json& args() const override { return args_; }
  std::shared_ptr<shell::AppHandle> app() override { return app_; }
  void resolve(nlohmann::json value) override { answer({true, std::move(value), {}, {}}); }
  void reject(std::string error) override { answer({false, {}, std::move(error), {}}); }
  void resolve_json_text(std::string json_text) override {
    auto value = nlohmann::json::parse(json_text);  // the text must be valid JSON
    answer({true, std::move(value), {}, std::move(json_text)});
  }

  // --- inspection ---
  // Waits for the first reply; nullopt when none came within the limit (a generous guard
  // against a hung test, not a timing check).
  std::optional<Reply> wait_reply(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !replies_.empty(); })) return std::nullopt;
    return replies_.front();
  }
  std::optional<Reply> reply() const {
    std::lock_guard lock(mutex_);
    if (replies_.empty()) return std::nullopt;
    return replies_.front();
  }
  // More than one means the call was answered twice, which the shell forbids.
  std::size_t reply_count() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  void answer(Reply reply) {
    {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(reply));
    }
    cv_.notify_all();
  }

  std::shared_ptr<shell::AppHandle> app_;
  std::string command_;
  nlohmann::json args_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
};

inline std::shared_ptr<FakeInvocation> make_invocation(
    std::shared_ptr<shell::AppHandle> app, std::string command,
    nlohmann::json args = nlohmann::json::object()) {
  return std::make_shared<FakeInvocation>(std::move(app), std::move(command), std::move(args));
}

}  // namespace zoravik::fakes
