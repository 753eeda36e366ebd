#pragma once
// A pool of threads for work that holds a thread for its whole run (a child process, a file walk,
// a download). It grows on demand: a job posted while no thread is idle starts a new one, so that
// no job waits behind the slow jobs of others; a thread idle for `idle_timeout` ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zoravik::rt {

// A callable run once, which may own what cannot be copied (a coroutine's resumption handler).
class BlockingJob {
 public:
  template <class Fn>
  requires(!std::is_same_v<std::decay_t<Fn>, BlockingJob>) explicit BlockingJob(Fn fn)
      : impl_(std::make_unique<Impl<Fn>>(std::move(fn))) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) noexcept = default;

  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class Fn>
  struct Impl final : Base {
    explicit Impl(Fn f) : fn(std::move(f)) {}
    void run() override { fn(); }
    Fn fn;
  };
  std::unique_ptr<Base> impl_;
};

class BlockingPool {
 public:
  // Far above any number of tool calls or searches in flight at once; past it a job waits in the
  // queue for the next thread that comes free.
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10'000};

  // Runs on each new pool thread before its first job; the program sets such threads up there
  // (their priority) with what the operating system offers, which this module does not know.
  using ThreadStart = std::function<void()>;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout,
                        ThreadStart on_thread_start = {});
  // Shuts down; jobs still queued are destroyed here, unrun.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the job on a pool thread. A job must not throw. Any thread; after shutdown the job is
  // kept unrun until the pool is destroyed.
  template <class Fn>
  void post(Fn fn) {
    submit(BlockingJob(std::move(fn)));
  }

  // Takes no more jobs, lets running jobs finish, leaves queued ones unrun, and joins every
  // thread. Never call it from a pool thread.
  void shutdown();

  // Whether shutdown has begun.
  bool stopped() const;

  // Whether the calling thread is one of this pool's.
  bool running_in_this_thread() const;

  // Threads started and not yet ended, busy or idle; of them, the ones waiting for a job.
  std::size_t thread_count() const;
  std::size_t idle_thread_count() const;

 private:
  void submit(BlockingJob job);
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const ThreadStart on_thread_start_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<BlockingJob> queue_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  // A thread that ended on idle leaves its handle here; the next one to end, a new start or
  // shutdown joins it, so that at most one finished thread waits to be joined.
  std::thread ended_;
};

}  // namespace zoravik::rt
