#pragma once
// The running application behind AppHandle: windows, page bridge, page events, tray,
// notifications, single instance and the run events. Internal to the shell (it includes Qt);
// tests drive it directly.
#include <QObject>
#include <QPointer>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/loop_thread.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"
#include "shell/web_window.hpp"

class QWebEngineProfile;

namespace zoravik::shell {

class AppSchemeHandler;

struct CoreOptions {
  config::AppContext context;
  std::unique_ptr<StateMap> state = std::make_unique<StateMap>();
  InvokeHandler dispatcher;
  SetupHook setup;
  std::optional<SecondInstanceCallback> single_instance;
  bool notifications = false;
  // Tests keep nothing on disk; the program keeps its page data like any browser profile.
  bool persistent_profile = true;
  // Worker threads of the run time; 0: one per core this process may run on (at least two).
  std::size_t runtime_workers = 0;
  // The single-instance claim this launch won (made before the toolkit started); later
  // launches reach single_instance through it.
  std::optional<InstanceClaim> instance_claim;
};

class ShellCore final : public AppHandle, public std::enable_shared_from_this<ShellCore> {
 public:
  // Needs the toolkit's application object.
  static std::shared_ptr<ShellCore> create(CoreOptions options);
  ~ShellCore() override;

  // AppHandle
  std::shared_ptr<Window> get_window(std::string_view label) override;
  StateMap& state() override { return *state_; }
  rt::Runtime& runtime() override { return *runtime_; }
  Result<std::filesystem::path> resource_dir() override;
  std::optional<Icon> default_window_icon() const override;
  Status build_tray(TraySpec spec) override;
  Status notify(const std::string& title, const std::string& body) override;
  Status emit(const std::string& event, const nlohmann::json& payload) override;
  Status emit_json_text(const std::string& event, const std::string& payload_json) override;
  std::uint32_t listen(const std::string& event,
                       std::function<void(const nlohmann::json& payload)> handler) override;
  // Any thread. Also asks the run time to stop, so that a wait blocking the loop (a sidecar's
  // readiness wait in the set-up hook) gives up and the exit runs soon.
  void exit(int code) override;

  // The loop's first ready event: windows, then the set-up hook, then Ready. An error from
  // either ends the process.
  void start(RunEventHandler on_run_event);
  // Creates the configured windows (the loop thread).
  Status create_windows();
  // After the loop has ended: delivers the exit run events if nobody did, closes the windows and
  // the tray. The caller ends the process.
  void finish();

  const config::AppContext& context() const { return context_; }
  WebWindow* web_window(std::string_view label);
  Tray* tray(std::string_view id);
  const LoopThread& loop() const { return loop_; }

 private:
  struct AppListener {
    std::uint32_t id;
    std::string event;
    std::function<void(const nlohmann::json&)> handler;
  };
  struct PageListener {
    std::uint32_t id;
    std::string window_label;
    std::string event;
    double handler;  // the page's callback id
  };

  explicit ShellCore(CoreOptions options);
  void on_page_invoke(const std::string& label, double call_id, const QString& command,
                      const QString& args_json);
  bool handle_event_command(Invocation& call, const std::string& window_label);
  void deliver_event(const std::string& event, const std::string& payload_json,
                     const std::optional<std::string>& only_window);
  void on_window_closed(WebWindow& window);
  void begin_exit(int code);
  void run_event(RunEvent event);
  [[noreturn]] void fail(std::string_view stage, const std::string& error);

  config::AppContext context_;
  std::unique_ptr<StateMap> state_;
  InvokeHandler dispatcher_;
  SetupHook setup_;
  bool notifications_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<QObject> anchor_;  // lives on the loop thread; parent of the profile
  LoopThread loop_;
  QWebEngineProfile* profile_ = nullptr;  // owned by anchor_
  std::unique_ptr<AppSchemeHandler> scheme_handler_;
  std::unique_ptr<SingleInstance> single_instance_;

  // Loop thread only.
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays_;
  std::vector<PageListener> page_listeners_;
  RunEventHandler on_run_event_;
  bool exiting_ = false;
  bool exit_delivered_ = false;
  // Set by exit() from any thread, before the loop has taken the request.
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> requested_exit_code_{-1};

  mutable std::mutex handles_mutex_;
  std::map<std::string, std::shared_ptr<WindowHandle>, std::less<>> handles_;
  std::mutex listeners_mutex_;
  std::vector<AppListener> app_listeners_;
  std::atomic<std::uint32_t> next_event_id_{1};
};

// Before the toolkit's application object exists: the application scheme and process-wide
// toolkit settings.
void prepare_toolkit();

}  // namespace zoravik::shell
