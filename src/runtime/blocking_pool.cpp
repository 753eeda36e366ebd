#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace zoravik::rt {
namespace {
thread_local const BlockingPool* current_pool = nullptr;
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                           ThreadStart on_thread_start)
    : max_threads_(std::max<std::size_t>(1, max_threads)),
      idle_timeout_(idle_timeout),
      on_thread_start_(std::move(on_thread_start)) {}

BlockingPool::~BlockingPool() {
  shutdown();
  // A dropped job's destructor may post again (to a pool that keeps it unrun): not under the lock.
  std::deque<BlockingJob> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(queue_);
}

void BlockingPool::submit(BlockingJob job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  if (stopping_) return;
  // Every queued job beyond the idle threads gets a thread of its own, up to the cap; past it,
  // jobs wait for a thread to come free.
  if (queue_.size() <= idle_ || live_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { work(); });
    ++live_;
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for a running one, unless there is none.
    if (live_ == 0) {
      queue_.pop_back();
      throw;
    }
  }
}

void BlockingPool::work() {
  current_pool = this;
  if (on_thread_start_) on_thread_start_();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!queue_.empty()) {
      {
        BlockingJob job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
      }
      lock.lock();
      continue;
    }
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (woken) continue;
    // Idle for long enough: end, and join the thread that ended before this one.
    --live_;
    const auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
      return t.get_id() == std::this_thread::get_id();
    });
    std::thread previous = std::move(ended_);
    ended_ = std::move(*self);
    threads_.erase(self);
    lock.unlock();
    if (previous.joinable()) previous.join();
    return;
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  std::thread ended;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    ended = std::move(ended_);
    wake_.notify_all();
  }
  for (auto& t : threads) t.join();
  if (ended.joinable()) ended.join();
  std::lock_guard lock(mutex_);
  live_ = 0;
}

bool BlockingPool::stopped() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool BlockingPool::running_in_this_thread() const {
  return current_pool == this;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace zoravik::rt
