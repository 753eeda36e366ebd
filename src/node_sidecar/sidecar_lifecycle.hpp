#pragma once
// Starting the two sidecars with their environment, waiting for their ports, and stopping them.
// All run as coroutines on the run time; the caller drives each to completion on the event-loop
// thread (rt::Runtime::run_to_completion_here).
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "node_sidecar/readiness.hpp"
#include "node_sidecar/sidecar_manager.hpp"
#include "runtime/runtime.hpp"
#include "support/expected.hpp"

namespace zoravik::node_sidecar {

// The tools port put into ZORAVIK_DRAV_URL when ZORAVIK_DRAV_BIND yields none.
inline constexpr std::uint16_t DEFAULT_TOOLS_PORT = 4312;

// The tools port named by a ZORAVIK_DRAV_BIND value (nullopt: unset or not valid UTF-8): the
// port of a socket address, else the text after the last ':' (the whole text without one) as an
// optional '+' and decimal digits up to 65535, else DEFAULT_TOOLS_PORT.
std::uint16_t tools_port_from_bind(std::optional<std::string_view> bind);

// Starts the web-interface server (PORT, ZORAVIK_ENV, ZORAVIK_DRAV_URL added to the inherited
// environment) into node_child and waits for next_port. A spawn failure returns the system's text
// and leaves the record as it was; a failed wait kills and awaits the child, empties node_child
// and returns the wait's error.
// A stop request ends the wait early, as a failed wait.
rt::asio::awaitable<Status> start_next_sidecar(
    SidecarManager& manager, std::chrono::steady_clock::duration deadline = READY_DEADLINE,
    std::stop_token stop = {});

// The same for the AI service (ZORAVIK_AI_PORT, ZORAVIK_ENV) into ai_child, waiting for ai_port.
// Succeeds without starting anything when the AI executable is missing.
rt::asio::awaitable<Status> start_ai_sidecar(
    SidecarManager& manager, std::chrono::steady_clock::duration deadline = READY_DEADLINE,
    std::stop_token stop = {});

// Kills and awaits the web-interface server, then the AI service; both handles are empty
// afterwards. Failures are logged, never returned.
rt::asio::awaitable<void> shutdown_sidecars(SidecarManager& manager);

}  // namespace zoravik::node_sidecar
