#include "shell/shell.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "logging/log.hpp"
#include "platform/platform.hpp"
#include "platform/termination_signals.hpp"
#include "shell/display_loss.hpp"
#include "shell/display_watch.hpp"
#include "shell/shell_core.hpp"
#include "shell/single_instance.hpp"

namespace zoravik::shell {
namespace {

// The toolkit gets no command-line arguments: none is read by the program, and the web engine
// would take some of them as browser switches.
constexpr const char* kToolkitArgv0 = "zoravik";
constexpr auto kNoSingleInstance = "running without the single-instance guard: {}";
constexpr auto kSignalsDefault = "a termination signal ends the program at once: {}";

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker and blocking-pool threads may still be inside tasks; nothing of the program runs
  // after the exit handling, so the process ends without running destructors under them.
  std::_Exit(code);
}

// While the toolkit's application object is made, a fatal message of the toolkit (the platform
// plugin cannot reach a display) goes to the program's failure handler, which ends the process,
// in place of the toolkit's abort.
class ToolkitStartGuard {
 public:
  explicit ToolkitStartGuard(ToolkitFailure on_failure) {
    failure() = std::move(on_failure);
    previous() = qInstallMessageHandler(&handle);
  }
  ~ToolkitStartGuard() {
    qInstallMessageHandler(previous());
    failure() = nullptr;
  }
  ToolkitStartGuard(const ToolkitStartGuard&) = delete;
  ToolkitStartGuard& operator=(const ToolkitStartGuard&) = delete;

 private:
  static ToolkitFailure& failure() {
    static ToolkitFailure handler;
    return handler;
  }
  static QtMessageHandler& previous() {
    static QtMessageHandler handler = nullptr;
    return handler;
  }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg && failure()) failure()(message.trimmed().toStdString());
    if (previous() != nullptr) {
      previous()(type, context, message);
    } else {
      std::fputs(qPrintable(qFormatLogMessage(type, context, message) + QLatin1Char('\n')), stderr);
    }
  }
};

}  // namespace

struct Builder::Plan {
  InvokeHandler dispatcher;
  SetupHook setup;
  std::optional<SecondInstanceCallback> single_instance;
  bool shell = false;
  bool dialog = false;
  bool notifications = false;
};

struct App::Parts {
  int argc = 1;
  std::string argv0{kToolkitArgv0};
  std::vector<char*> argv;
  std::unique_ptr<QApplication> toolkit;
  std::shared_ptr<ShellCore> core;  // declared after the toolkit object, so it goes first
  std::unique_ptr<DisplayWatch> display;
};

Builder::Builder() : state_(std::make_unique<StateMap>()), plan_(std::make_unique<Plan>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin_single_instance(SecondInstanceCallback on_second_instance) {
  plan_->single_instance = std::move(on_second_instance);
  return *this;
}
Builder& Builder::plugin_shell() {
  plan_->shell = true;
  return *this;
}
Builder& Builder::plugin_dialog() {
  plan_->dialog = true;
  return *this;
}
Builder& Builder::plugin_notification() {
  plan_->notifications = true;
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  plan_->dispatcher = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  plan_->setup = std::move(hook);
  return *this;
}

Result<App> Builder::build(config::AppContext context, ToolkitFailure on_toolkit_failure) && {
  if (context.config.windows.empty()) {
    return unexpected(std::string("the configuration has no window"));
  }
  // Before the toolkit loads: a second launch hands over and ends in a fraction of a start.
  std::optional<InstanceClaim> claim;
  if (plan_->single_instance) {
    std::error_code ignored;
    const Handover handover{platform::process_arguments(),
                            std::filesystem::current_path(ignored).string()};
    auto outcome = claim_instance(lock_places(context.config.identity.identifier), handover);
    if (std::holds_alternative<HandedOver>(outcome)) end_process(0);
    if (auto* running = std::get_if<InstanceClaim>(&outcome)) {
      claim = std::move(*running);
    } else {
      log::warn(log::target::kApp, kNoSingleInstance, std::get<Unguarded>(outcome).reason);
    }
  }

  auto parts = std::make_unique<App::Parts>();
  parts->argv = {parts->argv0.data(), nullptr};
  // The toolkit's start sets up GL on its display connection (the web engine asks for it) and
  // does not survive that connection breaking meanwhile: the display is checked first, and its
  // loss during the start ends the build as the failure it is.
  auto display = DisplayWatch::open();
  if (!display) on_toolkit_failure(display.error());
  install_display_loss_exit(on_toolkit_failure);
  if (*display) {
    parts->display = std::move(**display);
    parts->display->on_lost([] { end_for_lost_display(); });
  }
  prepare_toolkit();
  {
    const ToolkitStartGuard guard(on_toolkit_failure);
    parts->toolkit = std::make_unique<QApplication>(parts->argc, parts->argv.data());
  }
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  display_loss_exit_toolkit_started(x11 != nullptr ? x11->connection() : nullptr);
  if (parts->display && QGuiApplication::platformName() != QLatin1String("xcb")) {
    parts->display.reset();
  }
  QApplication::setApplicationName(QString::fromStdString(context.config.identity.identifier));
  QApplication::setApplicationDisplayName(
      QString::fromStdString(context.config.identity.product_name));
  QApplication::setApplicationVersion(QString::fromStdString(context.config.identity.version));
  // The shell decides when the application ends (the last of its windows closed, or exit()).
  QApplication::setQuitOnLastWindowClosed(false);

  CoreOptions options{std::move(context),
                      std::move(state_),
                      std::move(plan_->dispatcher),
                      std::move(plan_->setup),
                      std::move(plan_->single_instance),
                      plan_->notifications,
                      true};
  options.instance_claim = std::move(claim);
  parts->core = ShellCore::create(std::move(options));
  display_loss_exit_after_build();
  if (parts->display) {
    // From here on the application exists: a lost display that the toolkit's threads have not
    // met yet (the loop blocked in a readiness wait) ends it through the ordered exit.
    parts->display->on_lost([core = std::weak_ptr<ShellCore>(parts->core)] {
      report_display_lost();
      if (auto alive = core.lock()) alive->exit(kDisplayLostExitCode);
    });
  }
  return App(std::move(parts));
}

App::App(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

std::shared_ptr<AppHandle> App::handle() const {
  return parts_->core;
}

std::shared_ptr<AppHandle> shared_app(AppHandle& app) {
  auto* core = dynamic_cast<ShellCore*>(&app);
  if (core == nullptr) return nullptr;
  return core->shared_from_this();
}

void App::run(RunEventHandler on_run_event) && {
  parts_->core->start(std::move(on_run_event));
  // A terminating signal ends the program like an exit request, with the shell's usual
  // 128 + signal code.
  auto signals = platform::TerminationSignalWatch::start(
      [core = parts_->core](int signal) { core->exit(128 + signal); });
  if (!signals) log::warn(log::target::kApp, kSignalsDefault, signals.error());
  const int code = parts_->toolkit->exec();
  parts_->core->finish();
  end_process(code);
}

}  // namespace zoravik::shell
