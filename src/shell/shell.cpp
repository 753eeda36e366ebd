#include "shell/shell.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "shell/shell_core.hpp"
#include "shell/termination_signals.hpp"

namespace zoravik::shell {
namespace {

// The toolkit gets no command-line arguments: none is read by the program, and the web engine
// would take some of them as browser switches.
constexpr const char* kToolkitArgv0 = "zoravik";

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
  auto parts = std::make_unique<App::Parts>();
  parts->argv = {parts->argv0.data(), nullptr};
  prepare_toolkit();
  {
    const ToolkitStartGuard guard(std::move(on_toolkit_failure));
    parts->toolkit = std::make_unique<QApplication>(parts->argc, parts->argv.data());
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
  parts->core = ShellCore::create(std::move(options));
  if (!parts->core) end_process(0);  // handed over to the running instance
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
  TerminationSignals signals([core = parts_->core](int signal) { core->exit(128 + signal); });
  const int code = parts_->toolkit->exec();
  parts_->core->finish();
  end_process(code);
}

}  // namespace zoravik::shell
