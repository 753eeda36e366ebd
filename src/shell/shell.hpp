#pragma once
// The Qt window shell behind a toolkit-free interface: the program assembles its application
// here (plugins, page-command dispatcher, shared states, set-up hook), builds it from the
// AppContext and runs its event loop. Nothing here includes Qt.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_config/app_context.hpp"
#include "shell_api/shell_api.hpp"
#include "support/expected.hpp"

namespace zoravik::shell {

// Runs in the first instance, on the event-loop thread, when the program is launched again:
// the second launch's arguments and working folder.
using SecondInstanceCallback =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;
// Runs once on the event-loop thread after the configured windows exist; an error ends the
// process.
using SetupHook = std::function<Status(AppHandle& app)>;
// Ends the process after the toolkit could not start (no display, for instance), given the
// toolkit's message; it must not return.
using ToolkitFailure = std::function<void(const std::string& error)>;
// Every run event (Ready, ExitRequested, Exit), on the event-loop thread.
using RunEventHandler = std::function<void(AppHandle& app, RunEvent event)>;

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Plugins. Single instance hands a second launch over to the running one and ends it.
  Builder& plugin_single_instance(SecondInstanceCallback on_second_instance);
  Builder& plugin_shell();         // process and shell access for the page
  Builder& plugin_dialog();        // dialogs
  Builder& plugin_notification();  // desktop notifications (AppHandle::notify)

  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);

  // A shared state, one per type; a second value of the same type is ignored.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }

  // Creates the toolkit's application object and the run time; the windows come in run().
  // A second instance hands over and ends the process here with exit code 0. A toolkit that
  // cannot start ends the process through on_toolkit_failure (it would abort otherwise).
  Result<App> build(config::AppContext context, ToolkitFailure on_toolkit_failure) &&;

  struct Plan;

 private:
  std::unique_ptr<StateMap> state_;
  std::unique_ptr<Plan> plan_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  std::shared_ptr<AppHandle> handle() const;

  // Runs the event loop: at its first ready event the configured windows are created, then the
  // set-up hook runs, then Ready is delivered. Never returns: the process ends after Exit was
  // delivered and its handler returned.
  [[noreturn]] void run(RunEventHandler on_run_event) &&;

  struct Parts;
  explicit App(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
};

// The shared handle of the shell's running application, for work that outlives a call (tasks,
// listeners). Null for an AppHandle that the shell did not make.
std::shared_ptr<AppHandle> shared_app(AppHandle& app);

}  // namespace zoravik::shell
