#pragma once
// The set-up hook: brings the whole system up at the event loop's first ready event.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "main/window_events.hpp"
#include "node_sidecar/sidecar_lifecycle.hpp"
#include "shell_api/shell_api.hpp"
#include "support/expected.hpp"

namespace zoravik::app {

// One tools-port default for the whole program: the scan starts there and the web-interface
// server is pointed at it when the published address names no port.
using node_sidecar::DEFAULT_TOOLS_PORT;
// How many ports after the start port the tools-port scan also tries.
inline constexpr std::uint16_t TOOLS_PORT_SCAN_SPAN = 10;
// What pick_free_port answers when the system hands out no port.
inline constexpr std::uint16_t FALLBACK_FREE_PORT = 3000;

struct SetupOptions {
  std::chrono::milliseconds show_fallback_delay = SHOW_FALLBACK_DELAY;
  std::chrono::milliseconds resize_save_delay = RESIZE_SAVE_DELAY;
};

// Runs once on the event-loop thread; an error ends the process (the shell reports it).
Status setup_app(const std::shared_ptr<shell::AppHandle>& app, const SetupOptions& options = {});

// Chooses the configuration home for an executable in `exe_dir` and publishes it: a folder
// `portable` there (a file of that name does not count) as ZORAVIK_PORTABLE_HOME; else the
// per-user home, or `exe_dir` itself when the system names no per-user folder, after the legacy
// move and created, as ZORAVIK_APPDATA_HOME.
std::filesystem::path choose_config_home(const std::filesystem::path& exe_dir);

// The start port named by ZORAVIK_DRAV_PORT: an optional "+" then decimal digits, at most
// 65535; anything else (or nothing) gives DEFAULT_TOOLS_PORT.
std::uint16_t tools_start_port(std::optional<std::string_view> value);

// The first port from start to end (inclusive) that can be bound on 127.0.0.1, else start.
// Reserves nothing: the probe listener is closed at once.
boost::asio::ip::tcp::endpoint pick_port_in_range(std::uint16_t start, std::uint16_t end);

// A port the system hands out on 127.0.0.1, or FALLBACK_FREE_PORT.
std::uint16_t pick_free_port();

// Unpacks `archive` into `web_dir` with unzip found on PATH, checks that `web_dir` exists
// afterwards and deletes the archive.
// Blocks the calling thread (never a worker of `runtime`) until unzip exits.
Status unpack_web_zip(rt::Runtime& runtime, const std::filesystem::path& archive,
                      const std::filesystem::path& web_dir);

}  // namespace zoravik::app
