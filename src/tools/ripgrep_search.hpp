#pragma once
// The content-search tool: refuses dangerous queries, checks the root, searches with rg and falls
// back to the built-in search whenever rg is missing or fails.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/blocking_pool.hpp"
#include "support/expected.hpp"
#include "tools/requests.hpp"
#include "tools/rg_search_output.hpp"
#include "tools/search_response.hpp"

namespace zoravik::tools {

inline constexpr std::chrono::milliseconds kRgTimeout = std::chrono::seconds(30);

// What the rg engine takes from the program's surroundings. The tools service takes it once,
// when it is built, so that no request reads the environment while another thread may change it.
struct RgSettings {
  // rg is looked for next to the executable first (skipped when its folder is unknown)...
  std::optional<std::filesystem::path> exe_dir;
  // ...then in these folders, listed as PATH lists them (none when PATH is unset).
  std::optional<std::string> search_path;
  // rg's configuration file (RIPGREP_CONFIG_PATH): handed to rg, which reads it beyond the root.
  std::optional<std::filesystem::path> config_path;
  // The Landlock version rg is confined with; below 1 rg cannot be confined and is not run.
  int landlock_abi = 0;
};

// The settings of this program: its folder, PATH, RIPGREP_CONFIG_PATH and the kernel's Landlock.
RgSettings rg_settings_of_this_program();

// The handler of POST /api/v1/ripgrep_search: fixes the limit and runs the search.
boost::asio::awaitable<RipgrepResponse> handle_ripgrep_search(RipgrepRequest request,
                                                              rt::BlockingPool& blocking,
                                                              const RgSettings& settings);

// The limit the handler applies: the request's limit when it lies in 1..1000, otherwise 200.
std::uint64_t effective_search_limit(std::uint64_t requested);

// Every failure is a response with ok false; the rg run and the built-in search run on
// `blocking` while the caller waits without blocking its thread.
boost::asio::awaitable<RipgrepResponse> run_ripgrep_search(
    RipgrepRequest request, std::uint64_t limit, rt::BlockingPool& blocking,
    const RgSettings& settings, std::chrono::milliseconds rg_timeout = kRgTimeout);

// The refusal text for a query, or nullopt when it may be searched (the checks before the root).
std::optional<std::string> check_search_query(std::string_view query);

// A success response, or the failure text that sends the request to the built-in search. When
// the time runs out, the rg process is killed.
boost::asio::awaitable<Expected<RipgrepResponse, std::string>> search_with_rg(
    std::filesystem::path canonical_root, std::string query, std::optional<std::string> glob,
    std::uint64_t limit, rt::BlockingPool& blocking, const RgSettings& settings,
    std::chrono::milliseconds timeout = kRgTimeout);

// Next to the executable ("rg", "sidecar/rg", "resources/rg"), then in the folders of the search
// path; else the failure text.
Expected<std::filesystem::path, std::string> locate_rg(const RgSettings& settings);

boost::asio::awaitable<RipgrepResponse> search_builtin(std::filesystem::path canonical_root,
                                                       std::string query,
                                                       std::optional<std::string> glob,
                                                       std::uint64_t limit,
                                                       rt::BlockingPool& blocking);

// "rg 退出码 Some(2): <stderr>"; a run ended by a signal has no code ("None").
std::string format_rg_exit_error(std::optional<int> code, std::string_view stderr_text);

std::string rg_engine_name();

}  // namespace zoravik::tools
