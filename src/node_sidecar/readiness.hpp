#pragma once
// Waiting until a sidecar accepts TCP connections on its loopback port.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "support/expected.hpp"

namespace zoravik::node_sidecar {

// A wait gives up after a failed attempt once this much time has passed since it began.
inline constexpr std::chrono::steady_clock::duration READY_DEADLINE = std::chrono::seconds(120);
// Limit of each connection attempt, and the pause after each failed one.
inline constexpr std::chrono::milliseconds READY_POLL_INTERVAL{200};

// Succeeds once a connection to 127.0.0.1:port succeeds (it is closed at once, nothing sent).
// The deadline is tested only after a failed attempt, so the attempt after a pause always runs.
// Each failed attempt is logged at DEBUG level.
// A stop request (the program is ending) ends the wait with stopped_text after the attempt or
// the pause under way.
rt::asio::awaitable<Status> wait_for_port(
    std::string name, std::uint16_t port,
    std::chrono::steady_clock::duration deadline = READY_DEADLINE, std::stop_token stop = {});

// A duration as the ready line shows it: "1.234s", "250.5ms", "15µs", "800ns" (the fraction
// keeps the digits it needs, trailing zeros dropped).
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// The error of a wait that ran out: "... within 120s (N attempts)" with the default deadline.
std::string not_ready_text(std::string_view name, std::uint16_t port,
                           std::chrono::steady_clock::duration deadline, std::uint32_t attempts);

// The error of a wait given up because the program is ending.
std::string stopped_text(std::string_view name, std::uint16_t port);

}  // namespace zoravik::node_sidecar
