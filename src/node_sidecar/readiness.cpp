/*
 * Polls a loopback TCP port until something accepts a connection, and renders the durations and
 * error texts the wait reports. wait_for_port drives the loop: each attempt is connect_within with
 * its own time limit, spawned on a new strand. After a failed attempt the loop checks the time
 * elapsed since the start, then any stop request, then pauses.
 */
#include "node_sidecar/readiness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

#include "logging/log.hpp"

namespace zoravik::node_sidecar {
namespace {

namespace asio = rt::asio;
using asio::ip::tcp;
using log::target::kNodeSidecar;

constexpr auto kReadyLine = "{} is ready on port {} after {} attempts ({})";
constexpr auto kNotReadyText = "{} did not become ready on port {} within {} ({} attempts)";
constexpr auto kAttemptFailed = "{} not ready on port {} at attempt {}";
constexpr auto kStoppedText = "{} was not awaited any longer on port {}: the program is ending";

// One connection attempt limited to `limit`. Runs on a strand, so the time-out handler and the
// connect completion never touch the socket at the same time.
asio::awaitable<bool> connect_within(tcp::endpoint endpoint,
                                     std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  // Shared so that the timer handler can hold only a weak handle: once the attempt has finished
  // and the socket is gone, a late timer does nothing.
  auto socket = std::make_shared<tcp::socket>(executor);
  asio::steady_timer timer(executor, limit);
  timer.async_wait([weak = std::weak_ptr<tcp::socket>(socket)](const boost::system::error_code& e) {
    auto expired = weak.lock();
    if (e || !expired) return;
    boost::system::error_code ignored;
    expired->close(ignored);  // completes the pending connect with an error
  });
  auto [error] = co_await socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  // Cancelling runs the handler with operation_aborted, so it leaves a socket that has already
  // connected or failed alone.
  timer.cancel();
  co_return !error;
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  // Negative durations count as zero, and zero prints as "0ns".
  const std::uint64_t total = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  struct Unit {
    std::uint64_t nanos;
    int fraction_digits;
    std::string_view suffix;
  };
  constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const Unit& unit : kUnits) {
    // Picks the largest unit not above the total; the nanosecond unit always matches, so the loop
    // returns there at the latest.
    if (total < unit.nanos && unit.nanos != 1) continue;
    std::string text = std::to_string(total / unit.nanos);
    if (const std::uint64_t rest = total % unit.nanos; rest != 0) {
      // The remainder is zero-padded to the unit's width, then trailing zeros are stripped:
      // 250,500,000 ns is 250 ms with a remainder of 500000, so "250.5ms".
      std::string fraction = fmt::format("{:0{}}", rest, unit.fraction_digits);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text += "." + fraction;
    }
    return text + std::string(unit.suffix);
  }
  return "0ns";
}

std::string not_ready_text(std::string_view name, std::uint16_t port,
                           std::chrono::steady_clock::duration deadline, std::uint32_t attempts) {
  return fmt::format(kNotReadyText, name, port,
                     format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline)),
                     attempts);
}

std::string stopped_text(std::string_view name, std::uint16_t port) {
  return fmt::format(kStoppedText, name, port);
}

asio::awaitable<Status> wait_for_port(std::string name, std::uint16_t port,
                                      std::chrono::steady_clock::duration deadline,
                                      std::stop_token stop) {
  auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t attempts = 0;
  while (true) {
    // Counted before the attempt, so every message's count includes the attempt just made.
    ++attempts;
    const bool connected =
        co_await asio::co_spawn(asio::make_strand(executor),
                                connect_within(endpoint, READY_POLL_INTERVAL), asio::use_awaitable);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (connected) {
      log::info(kNodeSidecar, kReadyLine, name, port, attempts,
                format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
      co_return Status{};
    }
    log::debug(kNodeSidecar, kAttemptFailed, name, port, attempts);
    // The deadline is tested before the stop request, so a wait that has both run out and been
    // stopped reports not_ready_text. When connections are refused at once, each round lasts about
    // one pause, which gives roughly 600 attempts under the default 120 s.
    if (elapsed >= deadline) co_return unexpected(not_ready_text(name, port, deadline, attempts));
    if (stop.stop_requested()) co_return unexpected(stopped_text(name, port));
    asio::steady_timer pause(executor, READY_POLL_INTERVAL);
    co_await pause.async_wait(asio::use_awaitable);
    // Tested again after the pause, so a stop that arrives during the pause ends the wait without
    // one more attempt.
    if (stop.stop_requested()) co_return unexpected(stopped_text(name, port));
  }
}

}  // namespace zoravik::node_sidecar
