#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace zoravik::rt {
Runtime::Runtime(std::size_t workers, std::size_t max_blocking_threads,
                 BlockingPool::ThreadStart on_blocking_thread_start)
    : work_(asio::make_work_guard(io_)),
      blocking_(max_blocking_threads == 0 ? BlockingPool::kDefaultMaxThreads : max_blocking_threads,
                BlockingPool::kDefaultIdleTimeout, std::move(on_blocking_thread_start)) {
  const std::size_t count = std::max<std::size_t>(1, workers);
  workers_.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
  for (std::size_t i = 0; i < count; ++i) {
    // The hint lets the loop skip waking other threads; posting to it from any thread stays safe.
    auto& loop = *loops_.emplace_back(std::make_unique<asio::io_context>(1));
    loop_work_.push_back(asio::make_work_guard(loop));
    // A timer makes the loop set up its I/O now (descriptors of its own), so that a later
    // shortage of descriptors cannot keep it from taking a socket.
    [[maybe_unused]] asio::steady_timer warm_up(loop);
    workers_.emplace_back([&loop] { loop.run(); });
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  loop_work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.shutdown();
}

}  // namespace zoravik::rt
