#include "main/setup.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "logging/log.hpp"
#include "main/shared_states.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/oneshot.hpp"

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

constexpr const char* kPortableHomeVar = "ZORAVIK_PORTABLE_HOME";
constexpr const char* kAppDataHomeVar = "ZORAVIK_APPDATA_HOME";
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
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return DEFAULT_TOOLS_PORT;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return DEFAULT_TOOLS_PORT;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return DEFAULT_TOOLS_PORT;
  }
  return static_cast<std::uint16_t>(port);
}

tcp::endpoint pick_port_in_range(std::uint16_t start, std::uint16_t end) {
  const auto loopback = asio::ip::address_v4::loopback();
  if (start > end) return {loopback, start};
  asio::io_context io;
  for (std::uint32_t port = start; port <= end; ++port) {
    boost::system::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v4(), ec);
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
  if (!ec) probe.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) return FALLBACK_FREE_PORT;
  const auto local = probe.local_endpoint(ec);
  if (ec) return FALLBACK_FREE_PORT;
  return local.port();
}

Status unpack_web_zip(rt::Runtime& runtime, const fs::path& archive, const fs::path& web_dir) {
  log::info(log::target::kApp, kUnpackingLog);
  // An argument vector, not a command line: no quoting is needed for any character.
  platform::Command command;
  command.program = std::string(kUnzipProgram);
  command.args = {"-q", argument_path(archive), "-d", argument_path(web_dir)};
  auto child = platform::spawn(command, runtime.executor());
  if (!child) return unexpected(fmt::format(kUnzipStartError, child.error()));
  auto status = runtime.run_to_completion_here(child->wait());
  if (!status) return unexpected(fmt::format(kUnzipStartError, status.error()));
  if (status->code != 0) return unexpected(fmt::format(kUnzipExitError, exit_code_text(*status)));
  if (!path_exists(web_dir)) return unexpected(std::string(kUnzipNoWebError));
  std::error_code ignored;
  fs::remove(archive, ignored);
  log::info(log::target::kApp, kUnpackedLog);
  return {};
}

}  // namespace zoravik::app
