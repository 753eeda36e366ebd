/*
 * Starts the web-interface server and the AI service as children with extra environment, waits for
 * each one's port, and stops them. Both starts go through start_sidecar. It stores the child in
 * the manager's slot before waiting, so a spawned child that is not yet ready is still owned and
 * is killed on replacement or shutdown. A failed wait empties the slot and reaps the child.
 * Shutdown empties each slot before killing its child.
 */
#include "node_sidecar/sidecar_lifecycle.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "logging/log.hpp"
#include "platform/platform.hpp"
#include "support/decimal.hpp"

namespace zoravik::node_sidecar {
namespace {

namespace asio = rt::asio;
using log::target::kNodeSidecar;
using Duration = std::chrono::steady_clock::duration;

constexpr auto kNodeSpawnedLine = "Node sidecar (Next) spawned in {} mode, waiting for port {}";
constexpr auto kAiSpawnedLine = "AI sidecar spawned, waiting for port {}";
constexpr std::string_view kNodeReadyName = "Next.js";
constexpr std::string_view kAiReadyName = "AI sidecar";

// Log texts for one child's shutdown. failed is not a compile-time format string, hence
// fmt::runtime in stop_sidecar.
struct ShutdownTexts {
  std::string_view shutting_down;
  std::string_view killed;
  std::string_view failed;  // one {} for the error
};
constexpr ShutdownTexts kNodeShutdown{"Shutting down Node sidecar...", "Node sidecar killed",
                                      "Failed to kill Node sidecar: {}"};
constexpr ShutdownTexts kAiShutdown{"Shutting down AI sidecar...", "AI sidecar killed",
                                    "Failed to kill AI sidecar: {}"};

// Both children: output discarded, stdin inherited, killed with their handle.
void apply_shared_settings(platform::Command& command) {
  command.stdout_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  // With kill on drop, replacing or resetting a slot's handle kills its child.
  command.kill_on_drop = true;
}

asio::awaitable<void> kill_and_wait_quietly(platform::Child child) {
  // Errors from both the kill and the wait are dropped; the wait runs only after a successful
  // kill, to reap the child.
  if (child.kill()) (void)co_await child.wait();
}

// Spawns into `slot` (replacing, and so killing, a child already there) and waits for the port.
asio::awaitable<Status> start_sidecar(std::optional<platform::Child>& slot,
                                      platform::Command command, std::string spawned_line,
                                      std::string_view ready_name, std::uint16_t port,
                                      Duration deadline, std::stop_token stop) {
  apply_shared_settings(command);
  auto child = platform::spawn(command, co_await asio::this_coro::executor);
  // Returns before touching the slot, so a spawn failure leaves any earlier child in place.
  if (!child) co_return unexpected(std::move(child).error());
  log::info(kNodeSidecar, "{}", spawned_line);
  // Assigning over an existing handle destroys it, which kills that child through kill_on_drop.
  slot = std::move(*child);

  auto ready = co_await wait_for_port(std::string(ready_name), port, deadline, std::move(stop));
  if (ready) co_return ready;
  // The child is moved out and the slot emptied before the await, so the slot never holds a child
  // that is being killed.
  platform::Child failed = std::move(*slot);
  slot.reset();
  co_await kill_and_wait_quietly(std::move(failed));
  co_return ready;
}

asio::awaitable<void> stop_sidecar(std::optional<platform::Child>& slot,
                                   const ShutdownTexts& texts) {
  // An empty slot logs nothing, so a second shutdown is silent.
  if (!slot) co_return;
  platform::Child child = std::move(*slot);
  slot.reset();
  log::info(kNodeSidecar, "{}", texts.shutting_down);
  // outcome keeps the first failure: the kill's error, or else the wait's.
  Status outcome = child.kill();
  if (outcome) {
    auto exit = co_await child.wait();
    if (!exit) outcome = unexpected(std::move(exit).error());
  }
  if (outcome) {
    log::info(kNodeSidecar, "{}", texts.killed);
  } else {
    log::warn(kNodeSidecar, "{}", fmt::format(fmt::runtime(texts.failed), outcome.error()));
  }
}

}  // namespace

std::uint16_t tools_port_from_bind(std::optional<std::string_view> bind) {
  if (!bind) return DEFAULT_TOOLS_PORT;
  // A socket address ("127.0.0.1:4313", "[::1]:4400") always ends in ':' and its port digits, so
  // the port after the last ':' is the socket address's port as well.
  const auto colon = bind->rfind(':');
  const std::string_view port_text =
      colon == std::string_view::npos ? *bind : bind->substr(colon + 1);
  return parse_plus_decimal<std::uint16_t>(port_text).value_or(DEFAULT_TOOLS_PORT);
}

asio::awaitable<Status> start_next_sidecar(SidecarManager& manager, Duration deadline,
                                           std::stop_token stop) {
  platform::Command command = next_command(manager);
  const auto bind = platform::env_var("ZORAVIK_DRAV_BIND");
  command.env.emplace_back("PORT", std::to_string(manager.next_port));
  command.env.emplace_back("ZORAVIK_ENV", std::string(env_text(manager.mode)));
  command.env.emplace_back("ZORAVIK_DRAV_URL",
                           "http://127.0.0.1:" + std::to_string(tools_port_from_bind(bind)));
  co_return co_await start_sidecar(
      manager.node_child, std::move(command),
      fmt::format(kNodeSpawnedLine, debug_text(manager.mode), manager.next_port), kNodeReadyName,
      manager.next_port, deadline, std::move(stop));
}

asio::awaitable<Status> start_ai_sidecar(SidecarManager& manager, Duration deadline,
                                         std::stop_token stop) {
  auto command = ai_command(manager);
  // Without an AI executable this is a success, and ai_child is left as it was.
  if (!command) co_return Status{};
  command->env.emplace_back("ZORAVIK_AI_PORT", std::to_string(manager.ai_port));
  command->env.emplace_back("ZORAVIK_ENV", std::string(env_text(manager.mode)));
  co_return co_await start_sidecar(manager.ai_child, std::move(*command),
                                   fmt::format(kAiSpawnedLine, manager.ai_port), kAiReadyName,
                                   manager.ai_port, deadline, std::move(stop));
}

asio::awaitable<void> shutdown_sidecars(SidecarManager& manager) {
  // Sequential: the AI service is stopped only after the web server's kill and wait have finished.
  co_await stop_sidecar(manager.node_child, kNodeShutdown);
  co_await stop_sidecar(manager.ai_child, kAiShutdown);
}

}  // namespace zoravik::node_sidecar
