/*
 * Runs the shell behind AppHandle on the event-loop thread. create builds the core, serves
 * single-instance handovers, makes the web profile with the app scheme handler and sets the window
 * icon. start posts the start-up: windows, set-up hook, then Ready. Page calls enter through
 * on_page_invoke, are checked against the policy, and go to the event commands or the dispatcher.
 * They are answered through PageInvocation, which posts to the window's bridge. exit() records the
 * code and posts begin_exit, which closes the loop and delivers ExitRequested and Exit. finish()
 * runs after the loop has returned.
 */
#include "shell/shell_core.hpp"

#include <QApplication>
#include <QDir>
#include <QWebEngineProfile>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "logging/log.hpp"
#include "platform/platform.hpp"
#include "platform/private_dir.hpp"
#include "platform/thread.hpp"
#include "shell/app_scheme.hpp"
#include "shell/notifications.hpp"

namespace zoravik::shell {
namespace {

using json = nlohmann::json;

constexpr std::string_view kNotAllowed = "Command {} not allowed by ACL";
constexpr std::string_view kNotFound = "Command {} not found";
constexpr std::string_view kInvalidJsonArgs = "invalid args for command `{}`: {}";
constexpr std::string_view kInvalidEventName =
    "invalid args `event` for command `{}`: Event name must include only alphanumeric "
    "characters, `-`, `/`, `:` and `_`.";
constexpr std::string_view kInvalidNumberArg =
    "invalid args `{0}` for command `{1}`: command {1} missing required key {0}";
constexpr std::string_view kFatal = "error while running the Zoravik window shell: {}: {}";
constexpr std::string_view kUnknownExePath = "unknown path of the current executable";
constexpr std::string_view kNotificationsOff = "the notification plugin is not enabled";
constexpr std::string_view kResourceSubdir = "share/zoravik";
// The process exit code when creating the windows or the set-up hook fails.
constexpr int kSetupFailedExitCode = 1;
// Stands for "no exit requested yet"; exit() replaces it with the first request's code.
constexpr int kNoExitCode = -1;
constexpr auto kNoHandovers = "later launches cannot reach this one: {}";

constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";
constexpr std::string_view kEmit = "plugin:event|emit";
constexpr std::string_view kEmitTo = "plugin:event|emit_to";

// Compact output. Invalid UTF-8 in strings is replaced instead of throwing, so an answer can
// always be encoded.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An empty name fails. "app:ready/1" passes, "a b" fails on the space. The cast to unsigned char
// keeps isalnum defined for bytes above 127.
bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Only JSON numbers count: {"handler": 3} gives 3.0, while {"handler": "3"} or a missing key gives
// nullopt.
std::optional<double> number_arg(const Invocation& call, const char* name) {
  const auto& args = call.args();
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// One call from a page; the answer goes back through the window's bridge on the loop thread.
class PageInvocation final : public Invocation {
 public:
  PageInvocation(std::string command, json args, std::shared_ptr<AppHandle> app, LoopThread loop,
                 QPointer<Bridge> bridge, double call_id)
      : command_(std::move(command)),
        args_(std::move(args)),
        app_(std::move(app)),
        loop_(loop),
        bridge_(std::move(bridge)),
        call_id_(call_id) {}

  const std::string& command() const override { return command_; }
  const json& args() const override { return args_; }
  std::shared_ptr<AppHandle> app() override { return app_; }
  void resolve(json value) override { send(true, dump(value)); }
  void resolve_json_text(std::string json_text) override { send(true, std::move(json_text)); }
  void reject(std::string error) override { send(false, dump(json(std::move(error)))); }

 private:
  void send(bool ok, std::string payload) {
    // Only the first answer is sent. Later resolve or reject calls, from any thread, are dropped
    // by the atomic exchange.
    if (answered_.exchange(true)) return;
    // The signal is emitted on the loop thread. A window closed in the meantime leaves the
    // QPointer null, and the answer is dropped.
    loop_.post([bridge = bridge_, id = call_id_, ok, payload = std::move(payload)] {
      if (bridge) Q_EMIT bridge->reply(id, ok, QString::fromStdString(payload));
    });
  }

  std::string command_;
  json args_;
  std::shared_ptr<AppHandle> app_;
  LoopThread loop_;
  QPointer<Bridge> bridge_;
  double call_id_;
  std::atomic<bool> answered_{false};
};

// Walks, searches and downloads give way to the loops that answer requests. A thread whose
// priority cannot be lowered still does its job, at the usual priority.
void lower_blocking_thread_priority() {
  (void)platform::lower_this_thread_priority();
}

}  // namespace

// Must run before the application object is made: Qt honours the context-sharing attribute only
// when it is set before then.
void prepare_toolkit() {
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

// A runtime_workers of 0 picks at least two workers: 1 CPU gives 2, 8 CPUs give 8. Blocking
// threads run the priority-lowering hook.
ShellCore::ShellCore(CoreOptions options)
    : context_(std::move(options.context)),
      state_(std::move(options.state)),
      dispatcher_(std::move(options.dispatcher)),
      setup_(std::move(options.setup)),
      notifications_(options.notifications),
      runtime_(std::make_unique<rt::Runtime>(
          options.runtime_workers != 0 ? options.runtime_workers
                                       : std::max<std::size_t>(2, platform::usable_cpu_count()),
          0, lower_blocking_thread_priority)),
      anchor_(std::make_unique<QObject>()),
      loop_(anchor_.get()) {}

ShellCore::~ShellCore() {
  // Windows and trays go first in the destructor, before any member is destroyed.
  windows_.clear();
  trays_.clear();
}

std::shared_ptr<ShellCore> ShellCore::create(CoreOptions options) {
  const std::string identifier = options.context.config.identity.identifier;
  std::optional<SecondInstanceCallback> on_second = std::move(options.single_instance);
  std::optional<InstanceClaim> claim = std::move(options.instance_claim);
  // Handovers are read by the event loop, which runs only after the core exists.
  auto target = std::make_shared<std::weak_ptr<ShellCore>>();
  std::unique_ptr<SingleInstance> guard;
  // Without both a callback and a held claim, no handover is served.
  if (on_second && claim) {
    auto served = SingleInstance::serve(
        std::move(*claim), [target, callback = std::move(*on_second)](Handover handover) {
          // An ending program takes no handover: the launch then runs once this one has ended.
          auto self = target->lock();
          if (!self || self->exit_requested_) return false;
          callback(*self, std::move(handover.args), handover.cwd);
          return true;
        });
    if (served) {
      guard = std::move(*served);
    } else {
      // The lock stays held: a second program never starts beside this one.
      log::warn(log::target::kApp, kNoHandovers, served.error());
    }
  }

  // Read before options is moved into the constructor.
  const bool persistent = options.persistent_profile;
  std::shared_ptr<ShellCore> core(new ShellCore(std::move(options)));
  *target = core;
  core->single_instance_ = std::move(guard);
  // A named profile keeps its data on disk; an unnamed one is off the record. Both are children of
  // anchor_ and go with it.
  core->profile_ =
      persistent ? new QWebEngineProfile(QString::fromStdString(identifier), core->anchor_.get())
                 : new QWebEngineProfile(core->anchor_.get());
  // The profile does not own the handler, so the core keeps it in scheme_handler_ for as long as
  // the profile uses it.
  core->scheme_handler_ = std::make_unique<AppSchemeHandler>(core->context_.assets, nullptr);
  core->profile_->installUrlSchemeHandler(
      QByteArray(kAppScheme.data(), static_cast<qsizetype>(kAppScheme.size())),
      core->scheme_handler_.get());

  // The icon is set only when the context has RGBA pixels and they convert to a QIcon.
  if (auto icon = core->default_window_icon()) {
    if (auto qicon = icon_from_rgba(*icon)) QApplication::setWindowIcon(*qicon);
  }
  return core;
}

// Makes each window marked create. A duplicate label stops the loop with an error, and windows
// made before it stay.
Status ShellCore::create_windows() {
  for (const auto& settings : context_.config.windows) {
    if (!settings.create) continue;
    if (windows_.contains(settings.label)) {
      return unexpected(fmt::format("a window labelled `{}` already exists", settings.label));
    }
    const std::string label = settings.label;
    auto window = std::make_unique<WebWindow>(
        settings, profile_,
        [this, label](double call_id, const QString& command, const QString& args) {
          on_page_invoke(label, call_id, command, args);
        },
        [this](WebWindow& closed) { on_window_closed(closed); });
    {
      // handles_ is guarded because get_window reads it under the same lock from any thread.
      std::lock_guard lock(handles_mutex_);
      handles_[label] =
          std::make_shared<WindowHandle>(label, QPointer<WebWindow>(window.get()), loop_);
    }
    windows_.emplace(label, std::move(window));
  }
  return {};
}

void ShellCore::start(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  loop_.post([this] {
    // An exit asked for before the loop ran (the display lost during the start) ends it here,
    // before any window asks the display for anything.
    if (exit_requested_) {
      begin_exit(requested_exit_code_);
      return;
    }
    // fail() does not return, so a failed creation never reaches the set-up hook.
    if (auto created = create_windows(); !created) fail("creating the windows", created.error());
    if (setup_) {
      Status result;
      // An exception from the hook counts as a failed Status, with its message.
      try {
        result = setup_(*this);
      } catch (const std::exception& e) {
        result = unexpected(std::string(e.what()));
      }
      // A set-up that gave up because the program is ending (a termination signal or a lost
      // display during a readiness wait) is no failure: the ordered exit runs now, before the
      // loop turns to anything else (the toolkit would end the process on a lost display).
      if (!result && exit_requested_) {
        begin_exit(requested_exit_code_);
        return;
      }
      if (!result) fail("the set-up hook failed", result.error());
    }
    // From now on the loop turns: a launch gets its answer at once.
    if (single_instance_) single_instance_->mark_running();
    run_event(RunEvent::Ready);
  });
}

// Writes the stage and error to stderr, flushes, and ends with exit code 1 without running
// destructors or exit handlers.
void ShellCore::fail(std::string_view stage, const std::string& error) {
  std::fputs(fmt::format(kFatal, stage, error).c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kSetupFailedExitCode);
}

WebWindow* ShellCore::web_window(std::string_view label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Tray* ShellCore::tray(std::string_view id) {
  const auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Window> ShellCore::get_window(std::string_view label) {
  std::lock_guard lock(handles_mutex_);
  const auto it = handles_.find(label);
  if (it == handles_.end()) return nullptr;
  return it->second;
}

// Example: an executable in /opt/app/bin gives /opt/app/ followed by kResourceSubdir.
Result<std::filesystem::path> ShellCore::resource_dir() {
  const auto dir = platform::exe_dir_if_known();
  if (!dir) return unexpected(std::string(kUnknownExePath));
  return dir->parent_path() / kResourceSubdir;
}

// Copies the pixels into an owned Icon; nullopt when the context has none.
std::optional<Icon> ShellCore::default_window_icon() const {
  const auto& view = context_.default_window_icon;
  if (view.rgba.empty()) return std::nullopt;
  return Icon{view.width, view.height,
              std::vector<std::uint8_t>(view.rgba.begin(), view.rgba.end())};
}

Status ShellCore::build_tray(TraySpec spec) {
  // Runs on the loop thread and waits there when called from elsewhere. After loop_.close() it
  // answers kLoopGone. A tray with the same id replaces the earlier one.
  return loop_.call([this, spec = std::move(spec)]() mutable -> Status {
    const std::string id = spec.id;
    auto tray = Tray::build(std::move(spec), *this);
    if (!tray) return unexpected(tray.error());
    trays_[id] = std::move(*tray);
    return {};
  });
}

Status ShellCore::notify(const std::string& title, const std::string& body) {
  if (!notifications_) return unexpected(std::string(kNotificationsOff));
  // Blocks the caller for the D-Bus round trip. The notification's id is dropped.
  auto id = notify_desktop(title, body);
  if (!id) return unexpected(id.error());
  return {};
}

Status ShellCore::emit(const std::string& event, const json& payload) {
  return emit_json_text(event, dump(payload));
}

Status ShellCore::emit_json_text(const std::string& event, const std::string& payload_json) {
  // Only queues delivery; success means the loop took the work, not that any listener got it.
  if (!loop_.post(
          [this, event, payload_json] { deliver_event(event, payload_json, std::nullopt); })) {
    return unexpected(std::string(kLoopGone));
  }
  return {};
}

std::uint32_t ShellCore::listen(const std::string& event,
                                std::function<void(const json& payload)> handler) {
  // Ids come from the same counter as page listener ids, so the two kinds never share a number.
  const std::uint32_t id = next_event_id_++;
  std::lock_guard lock(listeners_mutex_);
  app_listeners_.push_back(AppListener{id, event, std::move(handler)});
  return id;
}

void ShellCore::exit(int code) {
  int none = kNoExitCode;
  // Only the first exit request sets the code. exit(0) then exit(130) keeps 0, which start() uses
  // for an exit asked before the loop ran.
  requested_exit_code_.compare_exchange_strong(none, code);  // the first request's code counts
  exit_requested_ = true;
  runtime_->request_stop();
  // Every call posts a begin_exit, but exiting_ lets only the first that runs act.
  loop_.post([this, code] { begin_exit(code); });
}

void ShellCore::on_page_invoke(const std::string& label, double call_id, const QString& command,
                               const QString& args_json) {
  WebWindow* window = web_window(label);
  if (window == nullptr) return;
  const std::string name = command.toStdString();
  // Parsed without exceptions; bad text gives a discarded value, checked below.
  json args = json::parse(args_json.toStdString(), nullptr, false);
  PageInvocation call(name, json::object(), shared_from_this(), loop_,
                      QPointer<Bridge>(&window->bridge()), call_id);
  if (args.is_discarded()) {
    call.reject(fmt::format(kInvalidJsonArgs, name, "the arguments are not JSON"));
    return;
  }

  // The fetch-channel-data command skips the policy check entirely.
  if (name != config::kFetchChannelDataCommand) {
    const QUrl page_url = window->page()->url();
    config::CallOrigin origin;
    // Pages on the app scheme count as local; any other page is judged by its full encoded URL.
    origin.local = is_app_url(page_url);
    if (!origin.local) origin.url = page_url.toString(QUrl::FullyEncoded).toStdString();
    if (!context_.policy.resolved.allows(name, origin, label)) {
      call.reject(fmt::format(kNotAllowed, name));
      return;
    }
  }

  auto invocation =
      std::make_shared<PageInvocation>(name, std::move(args), shared_from_this(), loop_,
                                       QPointer<Bridge>(&window->bridge()), call_id);
  // Event commands are handled here first, so the dispatcher never sees them.
  if (handle_event_command(*invocation, label)) return;
  bool handled = false;
  if (dispatcher_) {
    try {
      // The dispatcher reports whether it took the command. An exception becomes a rejection with
      // its message.
      handled = dispatcher_(invocation);
    } catch (const std::exception& e) {
      invocation->reject(e.what());
      return;
    }
  }
  if (!handled) invocation->reject(fmt::format(kNotFound, name));
}

bool ShellCore::handle_event_command(Invocation& call, const std::string& window_label) {
  const std::string& name = call.command();
  const bool listen_cmd = name == kListen;
  const bool unlisten_cmd = name == kUnlisten;
  const bool emit_cmd = name == kEmit;
  const bool emit_to_cmd = name == kEmitTo;
  if (!listen_cmd && !unlisten_cmd && !emit_cmd && !emit_to_cmd) return false;

  auto event = call.string_arg("event");
  if (!event) {
    call.reject(event.error());
    return true;
  }
  if (!valid_event_name(*event)) {
    call.reject(fmt::format(kInvalidEventName, name));
    return true;
  }
  const json& args = call.args();
  // A missing payload is delivered as JSON null.
  const json payload = args.contains("payload") ? args.at("payload") : json();

  if (listen_cmd) {
    const auto handler = number_arg(call, "handler");
    if (!handler) {
      call.reject(fmt::format(kInvalidNumberArg, "handler", name));
      return true;
    }
    const std::uint32_t id = next_event_id_++;
    // The handler number is the page's own callback id, passed back when the event is delivered.
    page_listeners_.push_back(PageListener{id, window_label, *event, *handler});
    call.resolve(id);
  } else if (unlisten_cmd) {
    const auto event_id = number_arg(call, "eventId");
    if (!event_id) {
      call.reject(fmt::format(kInvalidNumberArg, "eventId", name));
      return true;
    }
    // Removes only when both the id and the event match. An unknown id still resolves null.
    std::erase_if(page_listeners_, [&](const PageListener& listener) {
      return listener.id == *event_id && listener.event == *event;
    });
    call.resolve(nullptr);
  } else if (emit_cmd) {
    deliver_event(*event, dump(payload), std::nullopt);
    call.resolve(nullptr);
  } else {
    // The target is a window label, or an object that names one.
    std::optional<std::string> target;
    if (args.contains("target")) {
      const json& t = args.at("target");
      // A plain string or an object with a string label names the window; anything else is
      // rejected below.
      if (t.is_string()) target = t.get<std::string>();
      if (t.is_object() && t.contains("label") && t.at("label").is_string()) {
        target = t.at("label").get<std::string>();
      }
    }
    if (!target) {
      call.reject(fmt::format(kInvalidNumberArg, "target", name));
      return true;
    }
    deliver_event(*event, dump(payload), target);
    call.resolve(nullptr);
  }
  return true;
}

void ShellCore::deliver_event(const std::string& event, const std::string& payload_json,
                              const std::optional<std::string>& only_window) {
  // Walks a copy of the page listeners rather than the member itself.
  const auto listeners = page_listeners_;
  for (const auto& listener : listeners) {
    if (listener.event != event) continue;
    if (only_window && listener.window_label != *only_window) continue;
    WebWindow* window = web_window(listener.window_label);
    if (window == nullptr) continue;
    // Written by hand around the payload text so the payload keeps its own key order.
    const std::string message = fmt::format(R"({{"event":{},"id":{},"payload":{}}})",
                                            dump(json(event)), listener.id, payload_json);
    Q_EMIT window->bridge().callback(listener.handler, QString::fromStdString(message));
  }
  // An event aimed at one window never reaches the application's own listeners.
  if (only_window) return;
  std::vector<std::function<void(const json&)>> handlers;
  {
    // Handlers are copied under the lock and run outside it, so a handler may call listen()
    // without deadlocking.
    std::lock_guard lock(listeners_mutex_);
    for (const auto& listener : app_listeners_) {
      if (listener.event == event) handlers.push_back(listener.handler);
    }
  }
  if (handlers.empty()) return;
  // Parsed once for all application listeners; a payload that is not JSON reaches them as a
  // discarded value.
  const json payload = json::parse(payload_json, nullptr, false);
  for (const auto& handler : handlers) handler(payload);
}

void ShellCore::on_window_closed(WebWindow& window) {
  const std::string label = window.label();
  // Destroyed goes out while the window still exists, before its listeners and handle are dropped.
  window.deliver(WindowEvent{WindowEventKind::Destroyed, {}, {}});
  std::erase_if(page_listeners_,
                [&](const PageListener& listener) { return listener.window_label == label; });
  {
    std::lock_guard lock(handles_mutex_);
    handles_.erase(label);
  }
  if (auto node = windows_.extract(label); !node.empty()) {
    // Qt is still inside this window's close handling; let it finish before the window goes.
    node.mapped().release()->deleteLater();
  }
  // Closing the last window ends the program with code 0 through the ordered exit.
  if (windows_.empty()) exit(0);
}

void ShellCore::begin_exit(int code) {
  // Runs once: later posted requests and a repeated call return here.
  if (exiting_) return;
  exiting_ = true;
  // Launches from now on wait for this process to end instead of handing over to it.
  if (single_instance_) single_instance_->stop();
  // The exit handling waits on this thread for the run time; no worker may wait for it then.
  loop_.close();
  // ExitRequested then Exit, both on the loop thread, after single-instance serving and waiting
  // calls have stopped.
  run_event(RunEvent::ExitRequested);
  run_event(RunEvent::Exit);
  exit_delivered_ = true;
  // Makes the toolkit's exec() return this code to App::run, which then calls finish().
  QCoreApplication::exit(code);
}

void ShellCore::run_event(RunEvent event) {
  if (!on_run_event_) return;
  // An exception from the handler is printed and swallowed, so the exit sequence goes on.
  try {
    on_run_event_(*this, event);
  } catch (const std::exception& e) {
    std::fputs(fmt::format(kFatal, "a run-event handler failed", e.what()).c_str(), stderr);
    std::fputc('\n', stderr);
  }
}

void ShellCore::finish() {
  if (single_instance_) single_instance_->stop();
  // The loop ended without begin_exit, so the same steps and both run events happen here.
  if (!exit_delivered_) {
    exiting_ = true;
    loop_.close();
    run_event(RunEvent::ExitRequested);
    run_event(RunEvent::Exit);
    exit_delivered_ = true;
  }
  trays_.clear();
  windows_.clear();
  // Done with everything: the lock goes, and a launch that waits for it runs afresh.
  single_instance_.reset();
}

}  // namespace zoravik::shell
