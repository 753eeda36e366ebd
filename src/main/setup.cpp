/*
 * Brings the application up once, on the event-loop thread, in a fixed order. First the
 * configuration home is chosen and published, and the tray and main-window handlers are installed.
 * Then the tools server is started on a probed loopback port, and the web bundle is unpacked if
 * only its archive is present. Last, both sidecars are started and awaited before the webview is
 * pointed at the Next.js port. Values for child processes are set as environment variables by
 * publish, which aborts rather than go on without them. The shutdown sender and the sidecar
 * manager are left in application state for on_run_event.
 */
#include "main/setup.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "logging/log.hpp"
#include "main/config_home.hpp"
#include "main/shared_states.hpp"
#include "node_sidecar/node_sidecar.hpp"
#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/oneshot.hpp"
#include "support/decimal.hpp"
#include "tools_server/tools_server.hpp"
#include "tray/tray.hpp"
#include "updater/updater.hpp"

namespace zoravik::app {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kStartingLog = "Zoravik (Plan A) starting up";
constexpr auto kPortableHomeLog = "Config home: portable ({})";
constexpr auto kAppDataHomeLog = "Config home: appdata ({})";
constexpr auto kCloseBehaviorLog = "Close behavior initialized: {}";
constexpr auto kShellResourceDirLog = "resource_dir = {}";
constexpr auto kExeDirLog = "exe_dir = {}";
constexpr auto kExeResourcesLog = "using exe_dir/resources as real resource dir";
constexpr auto kShellResourcesLog = "using the window shell's resource_dir as real resource dir";
constexpr auto kWebDirLog = "web_dir={} exists={}";
constexpr auto kWebZipLog = "web_zip={} exists={}";
constexpr auto kNextPortLog = "Next.js port: {}";
constexpr auto kAiPortLog = "AI sidecar port: {}";
constexpr auto kSidecarExeLog = "sidecar exe expected at {}/node-sidecar/zoravik-ai{}";
constexpr auto kWebUrlLog = "Setting webview URL to {}";
constexpr auto kUnpackingLog = "resources/web 不存在，解压 web.zip 到 resources/web/ ...";
constexpr auto kUnpackedLog = "web.zip 解压完成";

constexpr auto kUnzipStartError = "启动 unzip 失败: {}";
constexpr auto kUnzipExitError = "web.zip 解压失败，退出码: {}";
constexpr auto kUnzipNoWebError = "web.zip 解压后仍无 resources/web 目录";

constexpr auto kNavigateScript = "window.location.replace('{}')";
constexpr std::string_view kLoopbackPrefix = "127.0.0.1:";
constexpr std::string_view kAppReadyEvent = "app-ready";
constexpr std::string_view kUnzipProgram = "unzip";

constexpr const char* kToolsPortVar = "ZORAVIK_DRAV_PORT";
constexpr const char* kToolsBindVar = "ZORAVIK_DRAV_BIND";
constexpr const char* kAiPortVar = "ZORAVIK_AI_PORT";

// Metadata readable, following links, whatever kind of entry.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// A path handed to a program as an argument must never read as an option.
std::string argument_path(const fs::path& path) {
  std::string text = platform::path_text(path);
  // Example: "-web.zip" becomes "./-web.zip", which unzip reads as a file name; any other text
  // passes unchanged.
  if (!text.empty() && text.front() == '-') text.insert(0, "./");
  return text;
}

std::string exit_code_text(const platform::ExitStatus& status) {
  if (!status.code) return "None";
  return fmt::format("Some({})", *status.code);
}

}  // namespace

std::uint16_t tools_start_port(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_TOOLS_PORT;
  // Example: "+8080" gives 8080, while "70000", "-1" or "abc" give DEFAULT_TOOLS_PORT.
  return parse_plus_decimal<std::uint16_t>(*value).value_or(DEFAULT_TOOLS_PORT);
}

tcp::endpoint pick_port_in_range(std::uint16_t start, std::uint16_t end) {
  const auto loopback = asio::ip::address_v4::loopback();
  // A reversed range probes nothing and returns start unchecked.
  if (start > end) return {loopback, start};
  asio::io_context io;
  // The counter is 32-bit so that an end of 65535 still ends the loop. A 16-bit counter would wrap
  // to 0 after 65535 and never exceed end.
  for (std::uint32_t port = start; port <= end; ++port) {
    boost::system::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v4(), ec);
    // Each step runs only while no error is set, so the first failure skips the rest and the next
    // port is tried. The acceptor closes when it leaves scope on each pass.
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind({loopback, static_cast<std::uint16_t>(port)}, ec);
    if (!ec) probe.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {loopback, static_cast<std::uint16_t>(port)};
  }
  return {loopback, start};
}

std::uint16_t pick_free_port() {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor probe(io);
  probe.open(tcp::v4(), ec);
  // Port 0 asks the system for any free port. The port it picked is read back from the bound
  // socket, which is closed on return.
  if (!ec) probe.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) return FALLBACK_FREE_PORT;
  const auto local = probe.local_endpoint(ec);
  if (ec) return FALLBACK_FREE_PORT;
  return local.port();
}

Status unpack_web_zip(rt::Runtime& runtime, const fs::path& archive, const fs::path& web_dir) {
  log::info(log::target::kApp, kUnpackingLog);
  // An argument vector, not a command line: no quoting is needed for any
  // character.
  platform::Command command;
  command.program = std::string(kUnzipProgram);
  command.args = {"-q", argument_path(archive), "-d", argument_path(web_dir)};
  auto child = platform::spawn(command, runtime.executor());
  if (!child) return unexpected(fmt::format(kUnzipStartError, child.error()));
  auto status = runtime.run_to_completion_here(child->wait());
  if (!status) return unexpected(fmt::format(kUnzipStartError, status.error()));
  // A nonzero code, or no code at all, fails the unpack, and the archive is kept in both cases.
  if (status->code != 0) return unexpected(fmt::format(kUnzipExitError, exit_code_text(*status)));
  // An exit code of 0 is not enough: the web folder must really exist afterwards.
  if (!path_exists(web_dir)) return unexpected(std::string(kUnzipNoWebError));
  std::error_code ignored;
  // The archive is removed only after a successful unpack, and a failed removal is ignored. Once
  // web exists, a later start skips unzip.
  fs::remove(archive, ignored);
  log::info(log::target::kApp, kUnpackedLog);
  return {};
}

namespace {

[[noreturn]] void broken_invariant(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The environment is how the children learn where things are; not being able to
// set it is a broken invariant.
void publish(const char* name, const std::string& value) {
  // A failure aborts the process at once, so no later step runs without the value.
  if (auto set = platform::set_env_var(name, value); !set)
    broken_invariant(fmt::format("failed to set environment variable `{}` to `{}`: {}", name, value,
                                 set.error()));
}

std::shared_ptr<shell::Window> main_window(shell::AppHandle& app) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) broken_invariant("main window");
  return window;
}

void load_shared_close_behavior(shell::AppHandle& app) {
  const std::string loaded = load_close_behavior();
  auto shared = app.state().try_get<SharedCloseBehavior>();
  // SharedCloseBehavior is managed by the builder in main, so its absence aborts.
  if (!shared) broken_invariant("state not managed for type SharedCloseBehavior");
  // This is loaded before the window event handler is attached, so the first close request already
  // sees the saved behaviour.
  shared->value.with([&](std::string& value) { value = loaded; });
  log::info(log::target::kApp, kCloseBehaviorLog, loaded);
}

fs::path choose_resource_dir(const fs::path& shell_resource_dir) {
  const fs::path exe_dir = platform::exe_dir();
  log::info(log::target::kApp, kExeDirLog, platform::path_text(exe_dir));
  const fs::path local = exe_dir / "resources";
  // A resources folder next to the executable wins over the shell's folder; a file of that name
  // does not count.
  if (platform::is_directory(local)) {
    log::info(log::target::kApp, kExeResourcesLog);
    return local;
  }
  log::info(log::target::kApp, kShellResourcesLog);
  return shell_resource_dir;
}

}  // namespace

fs::path choose_config_home(const fs::path& exe_dir) {
  const fs::path portable = exe_dir / "portable";
  if (platform::is_directory(portable)) {
    publish(kPortableHomeVar, platform::path_text(portable));
    log::info(log::target::kApp, kPortableHomeLog, platform::path_text(portable));
    return portable;
  }
  // Without a per-user folder, the executable's folder is the home. A failure to create it is
  // ignored here.
  const fs::path home = per_user_config_home().value_or(exe_dir);
  migrate_legacy_config_dir(home);
  std::error_code ignored;
  fs::create_directories(home, ignored);
  publish(kAppDataHomeVar, platform::path_text(home));
  log::info(log::target::kApp, kAppDataHomeLog, platform::path_text(home));
  return home;
}

Status setup_app(const std::shared_ptr<shell::AppHandle>& app, const SetupOptions& options) {
  log::info(log::target::kApp, kStartingLog);
  // This must come first: config_home_dir reads the variable that choose_config_home publishes,
  // and the next two calls rely on it.
  choose_config_home(platform::exe_dir());
  remove_leftover_temporary_files(config_home_dir());
  load_shared_close_behavior(*app);

  // A tray error is returned as it is and ends set-up before the window or any server is touched.
  if (auto tray = tray::create_tray(app); !tray) return tray;

  auto window = main_window(*app);
  restore_window_size(*window);
  attach_main_window_event_handler(app->runtime(), window,
                                   app->state().try_get<SharedCloseBehavior>(),
                                   options.resize_save_delay);

  const std::uint16_t start_port = tools_start_port(platform::env_var(kToolsPortVar));
  // Example: a start of 8080 scans 8080..8090, and a start of 65530 is clamped to end at 65535.
  const auto end_port = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(std::uint32_t{start_port} + TOOLS_PORT_SCAN_SPAN, 65535));
  const tcp::endpoint tools_endpoint = pick_port_in_range(start_port, end_port);
  publish(kToolsBindVar, fmt::format("{}{}", kLoopbackPrefix, tools_endpoint.port()));

  auto [shutdown_sender, shutdown_receiver] = rt::oneshot_channel(app->runtime().executor());
  app->runtime().spawn(tools_server::start_tools_server(app->runtime(), tools_endpoint,
                                                        std::move(shutdown_receiver)));
  auto shutdown_slot = std::make_shared<tools_server::ToolsServerShutdown>();
  // The sender is parked in managed state so the exit handler can take it out once and fire it;
  // the receiver goes to the server task.
  shutdown_slot->sender.with([&](auto& slot) { slot.emplace(std::move(shutdown_sender)); });
  app->state().manage(std::move(shutdown_slot));

  app->runtime().spawn(updater::update_check_loop(app));

  auto shell_resource_dir = app->resource_dir();
  // Set-up fails when the shell names no resource folder, even if exe_dir/resources exists,
  // because this check comes before the choice.
  if (!shell_resource_dir) return unexpected(std::move(shell_resource_dir).error());
  log::info(log::target::kApp, kShellResourceDirLog, platform::path_text(*shell_resource_dir));
  const fs::path resource_dir = choose_resource_dir(*shell_resource_dir);

  const fs::path web_dir = resource_dir / "web";
  const fs::path web_zip = resource_dir / "web.zip";
  const bool web_exists = path_exists(web_dir);
  const bool zip_exists = path_exists(web_zip);
  log::info(log::target::kApp, kWebDirLog, platform::path_text(web_dir), web_exists);
  log::info(log::target::kApp, kWebZipLog, platform::path_text(web_zip), zip_exists);
  // Unpacking happens only when the folder is missing and the archive is present. An existing web
  // folder is never overwritten, and a missing archive is not an error here.
  if (!web_exists && zip_exists) {
    if (auto unpacked = unpack_web_zip(app->runtime(), web_zip, web_dir); !unpacked)
      return unpacked;
  }

  const std::uint16_t next_port = pick_free_port();
  log::info(log::target::kApp, kNextPortLog, next_port);
  const std::uint16_t ai_port = pick_free_port();
  log::info(log::target::kApp, kAiPortLog, ai_port);
  // Only the AI port is published; the Next.js port reaches the sidecar through the manager.
  publish(kAiPortVar, std::to_string(ai_port));
  log::info(log::target::kApp, kSidecarExeLog, platform::path_text(resource_dir),
            platform::kExeSuffix);

  node_sidecar::SidecarManager manager;
  manager.resource_dir = resource_dir;
  manager.next_port = next_port;
  manager.ai_port = ai_port;
  manager.mode = node_sidecar::SidecarMode::Prod;
  // The waits give up when the program is asked to end meanwhile (a termination signal).
  const auto stop = app->runtime().stop_token();
  // The Next.js sidecar must report ready before the AI sidecar starts. Either failure returns its
  // error at once.
  if (auto started = app->runtime().run_to_completion_here(
          node_sidecar::start_next_sidecar(manager, node_sidecar::READY_DEADLINE, stop));
      !started)
    return started;
  if (auto started = app->runtime().run_to_completion_here(
          node_sidecar::start_ai_sidecar(manager, node_sidecar::READY_DEADLINE, stop));
      !started)
    return started;

  window = main_window(*app);
  const std::string web_url = fmt::format("http://{}{}", kLoopbackPrefix, next_port);
  // The listener is registered before navigation, and it captures the window so it needs no lookup
  // when app-ready comes.
  app->listen(std::string(kAppReadyEvent),
              [window](const nlohmann::json& /*payload*/) { on_app_ready(*window); });
  log::info(log::target::kApp, kWebUrlLog, web_url);
  if (auto navigated = window->eval(fmt::format(kNavigateScript, web_url)); !navigated)
    return navigated;

  // This shows the window after the fallback delay even if app-ready never arrives.
  app->runtime().spawn(show_window_fallback_task(window, options.show_fallback_delay));

  auto sidecar_slot = std::make_shared<node_sidecar::SidecarManagerSlot>();
  sidecar_slot->manager.with([&](auto& slot) { slot.emplace(std::move(manager)); });
  // The slot is stored last, so an earlier error return leaves it absent and the exit handler
  // skips its step.
  app->state().manage(std::move(sidecar_slot));
  return {};
}

}  // namespace zoravik::app
