// The executable's entry: logging, the application assembled on the window shell, the built-in
// configuration produced on a thread of its own, then the event loop, which never returns.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app_config/app_context.hpp"
#include "logging/log.hpp"
#include "main/page_commands.hpp"
#include "main/run_events.hpp"
#include "main/setup.hpp"
#include "main/shared_states.hpp"
#include "main/window_events.hpp"
#include "platform/descriptors.hpp"
#include "platform/platform.hpp"
#include "platform/thread.hpp"
#include "shell/shell.hpp"
#include "updater/update_status.hpp"

namespace zoravik {
namespace {

// The configuration's construction is large and straight-line; it gets a generous stack.
constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "zoravik-context";
constexpr int kFatalExitCode = 101;

constexpr std::string_view kThreadFailed = "unable to create thread with 8MiB stack: {}";
constexpr std::string_view kContextFailed =
    "failed to produce the generated context of the window shell: {}";
constexpr std::string_view kBuildFailed = "error while building the Zoravik application: {}";

[[noreturn]] void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // Also called from inside the toolkit's start, whose half-made state must not be torn down.
  std::_Exit(kFatalExitCode);
}

// The body of the context thread.
Result<config::AppContext> build_generated_context() {
  try {
    return config::build_app_context();
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

void app_main() {
  log::install_from_environment();
  // Before any thread or child: tool connections and walks share one descriptor limit, and the
  // usual soft one is small. Children still start with it.
  if (const auto raised = platform::raise_descriptor_limit(); !raised) {
    log::warn(log::target::kApp, "could not raise the open-file limit: {}",
              platform::os_error_text(raised.error()));
  }

  shell::Builder builder;
  builder
      .plugin_single_instance([](shell::AppHandle& app, std::vector<std::string> args,
                                 std::string cwd) { app::on_second_instance(app, args, cwd); })
      .plugin_shell()
      .plugin_dialog()
      .plugin_notification()
      .invoke_handler(app::invoke_handler)
      .manage(std::make_shared<updater::SharedUpdateStatus>())
      .manage(std::make_shared<SharedCloseBehavior>())
      .setup([](shell::AppHandle& app) { return app::setup_app(shell::shared_app(app)); });

  std::optional<Result<config::AppContext>> produced;
  auto thread = platform::Thread::spawn(kContextThreadName, kContextThreadStackBytes,
                                        [&produced] { produced = build_generated_context(); });
  if (!thread) fatal(fmt::format(kThreadFailed, thread.error()));
  thread->join();
  if (!produced || !*produced) {
    fatal(fmt::format(kContextFailed, produced ? produced->error() : "the thread ended early"));
  }

  const auto build_failed = [](const std::string& error) {
    fatal(fmt::format(kBuildFailed, error));
  };
  auto app = std::move(builder).build(std::move(**produced), build_failed);
  if (!app) build_failed(app.error());
  std::move(*app).run(app::on_run_event);
}

}  // namespace

int program_entry(int /*argc*/, char** /*argv*/) {
  // No command-line argument is read; the window shell hands a second launch's arguments over
  // by itself.
  app_main();
  return 0;
}

}  // namespace zoravik

int main(int argc, char** argv) {
  return zoravik::program_entry(argc, argv);
}
