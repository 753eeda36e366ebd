#pragma once
// The asynchronous run time: a pool of worker threads running an io_context (detached tasks,
// timers, sockets), as many event loops of one thread each, and a separate pool for blocking work
// (child processes, file walks) that grows with the work in flight.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "support/expected.hpp"

namespace zoravik::rt {

namespace asio = boost::asio;

class Runtime {
 public:
  // Callers size the workers by the cores the process may run on
  // (platform::usable_cpu_count()). max_blocking_threads caps the blocking pool (0: its default,
  // far above any realistic number of blocking jobs at once). on_blocking_thread_start runs on
  // each blocking-pool thread as it starts: the program lowers their priority there
  // (platform::lower_this_thread_priority), so that the loops keep their share of the CPU
  // however many blocking jobs run.
  explicit Runtime(std::size_t workers, std::size_t max_blocking_threads = 0,
                   BlockingPool::ThreadStart on_blocking_thread_start = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() { return blocking_; }

  // Event loops of one thread each, as many as there are workers, for work that keeps to one
  // thread from start to end (one connection): none of its steps waits for another thread to wake
  // up. Such work must not block its loop for long, since it holds up everything else on it.
  std::size_t loop_count() const { return loops_.size(); }
  asio::io_context& loop(std::size_t index) { return *loops_.at(index); }

  // Starts a detached task; its handle is dropped. An exception escaping it is swallowed.
  template <class T>
  void spawn(asio::awaitable<T> task) {
    asio::co_spawn(io_, std::move(task), asio::detached);
  }

  // Drives a task to its end on the worker pool while blocking the calling thread.
  // Never call it from a worker thread.
  template <class T>
  T run_to_completion_here(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    return future.get();
  }

  // Stops the workers, the loops and the blocking pool and joins them (the destructor does this
  // too).
  void shutdown();

  // The program is ending: long waits that take this token (a sidecar's readiness wait) give up
  // early. Any thread.
  void request_stop() { stop_.request_stop(); }
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loop_work_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
  std::stop_source stop_;
};

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result.
// A task that ends by an exception comes back as an error text.
//
// g++ 12 destroys some temporaries of a co_await expression twice, so nothing with a destructor
// may be captured by the initiation below: it captures plain pointers into this frame, which
// stays alive until the handler resumes it.
template <class Fn>
asio::awaitable<Expected<std::invoke_result_t<Fn>, std::string>> run_blocking(BlockingPool& pool,
                                                                              Fn fn) {
  using R = std::invoke_result_t<Fn>;
  using Outcome = Expected<R, std::string>;
  std::optional<Outcome> outcome;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [pool_ptr = &pool, fn_ptr = &fn, out = &outcome](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool_ptr->post([fn = std::move(*fn_ptr), out, handler = std::move(handler),
                        work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              out->emplace();
            } else {
              out->emplace(fn());
            }
          } catch (const std::exception& e) {
            out->emplace(unexpected(std::string(e.what())));
          } catch (...) {
            out->emplace(unexpected(std::string("task failed")));
          }
          auto executor = work.get_executor();
          asio::post(executor, std::move(handler));
        });
      },
      asio::use_awaitable);
  co_return std::move(*outcome);
}

}  // namespace zoravik::rt
