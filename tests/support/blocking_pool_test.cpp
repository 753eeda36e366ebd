#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/runtime.hpp"

namespace zoravik::rt {
namespace {

using namespace std::chrono_literals;

// Far beyond what any of these tests needs: reaching it means the awaited state never came.
constexpr auto kWatchdog = 60s;

// Jobs that each hold their thread until the test opens the gate.
class Gate {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWatchdog, [&] { return arrived_ >= count; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Polls a pool state that has no event of its own (a thread ending on idle).
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

asio::awaitable<void> hold_a_blocking_thread(BlockingPool* pool, Gate* gate,
                                             std::atomic<int>* done) {
  auto held = co_await run_blocking(*pool, [gate] { gate->arrive_and_wait(); });
  if (held) ++*done;
}

asio::awaitable<void> answer_quickly(BlockingPool* pool, std::promise<int>* answer) {
  auto value = co_await run_blocking(*pool, [] { return 7; });
  answer->set_value(value ? *value : -1);
}

// Many more blocking calls than the fixed pool this replaced had threads (16) hold their thread at
// once, through the run time's own pool and run_blocking: each starts without waiting for another
// to end, and one more call is answered while they all still hold theirs.
TEST(BlockingPool, CallsThatHoldTheirThreadAllRunAtOnce) {
  Runtime runtime(2);
  Gate gate;
  std::atomic<int> done = 0;
  constexpr int kHeld = 40;
  for (int i = 0; i < kHeld; ++i) {
    runtime.spawn(hold_a_blocking_thread(&runtime.blocking_pool(), &gate, &done));
  }
  const bool all_arrived = gate.wait_for_arrivals(kHeld);
  const int arrived = gate.arrived();
  std::promise<int> answer;
  auto answered = answer.get_future();
  runtime.spawn(answer_quickly(&runtime.blocking_pool(), &answer));
  const bool answered_while_held = answered.wait_for(kWatchdog) == std::future_status::ready;
  gate.open();
  EXPECT_TRUE(all_arrived) << arrived << " of " << kHeld << " calls started";
  ASSERT_TRUE(answered_while_held);
  EXPECT_EQ(answered.get(), 7);
  EXPECT_TRUE(eventually([&] { return done == kHeld; }));
}

// Past the cap a job waits for a thread to come free, and then runs.
TEST(BlockingPool, PastTheCapAJobWaitsForAFreeThread) {
  BlockingPool pool(2);
  Gate gate;
  std::atomic<bool> third_ran = false;
  pool.post([&gate] { gate.arrive_and_wait(); });
  pool.post([&gate] { gate.arrive_and_wait(); });
  pool.post([&] {
    third_ran = true;
    gate.arrive_and_wait();
  });
  ASSERT_TRUE(gate.wait_for_arrivals(2));
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_FALSE(third_ran);
  gate.open();
  EXPECT_TRUE(gate.wait_for_arrivals(3));
  EXPECT_TRUE(third_ran);
}

TEST(BlockingPool, IdleThreadsEndAndNewOnesStartOnDemand) {
  BlockingPool pool(BlockingPool::kDefaultMaxThreads, 20ms);
  Gate first;
  for (int i = 0; i < 3; ++i) pool.post([&first] { first.arrive_and_wait(); });
  ASSERT_TRUE(first.wait_for_arrivals(3));
  EXPECT_EQ(pool.thread_count(), 3u);
  first.open();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

  Gate second;
  for (int i = 0; i < 2; ++i) pool.post([&second] { second.arrive_and_wait(); });
  ASSERT_TRUE(second.wait_for_arrivals(2));
  EXPECT_EQ(pool.thread_count(), 2u);
  second.open();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
}

// A job posted while a thread is idle goes to that thread: one after the other, jobs share one.
TEST(BlockingPool, AnIdleThreadTakesTheNextJob) {
  BlockingPool pool;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    pool.post([&done] { done.set_value(); });
    done.get_future().wait();
    ASSERT_TRUE(eventually([&] { return pool.idle_thread_count() == 1; }));
    EXPECT_EQ(pool.thread_count(), 1u);
  }
}

TEST(BlockingPool, KnowsItsOwnThreads) {
  BlockingPool pool;
  BlockingPool other;
  std::promise<std::pair<bool, bool>> seen;
  pool.post([&] {
    seen.set_value({pool.running_in_this_thread(), other.running_in_this_thread()});
  });
  const auto [own, others] = seen.get_future().get();
  EXPECT_TRUE(own);
  EXPECT_FALSE(others);
  EXPECT_FALSE(pool.running_in_this_thread());
}

// The start hook (the program lowers the thread's priority there) runs on every pool thread before
// its first job, the run time's own pool included.
TEST(BlockingPool, EveryThreadRunsTheStartHookBeforeItsFirstJob) {
  std::mutex mutex;
  std::set<std::thread::id> started;
  auto record_start = [&] {
    std::lock_guard lock(mutex);
    started.insert(std::this_thread::get_id());
  };
  auto started_here = [&] {
    std::lock_guard lock(mutex);
    return started.contains(std::this_thread::get_id());
  };
  Runtime runtime(2, 0, record_start);
  Gate gate;
  std::atomic<int> after_start = 0;
  constexpr int kHeld = 3;
  for (int i = 0; i < kHeld; ++i) {
    runtime.blocking_pool().post([&] {
      if (started_here()) ++after_start;
      gate.arrive_and_wait();
    });
  }
  ASSERT_TRUE(gate.wait_for_arrivals(kHeld));
  gate.open();
  EXPECT_EQ(after_start, kHeld);
  std::lock_guard lock(mutex);
  EXPECT_EQ(started.size(), static_cast<std::size_t>(kHeld));
}

// Shutdown lets the running jobs finish and joins their threads; a job queued when it begins may
// run or be dropped (destroyed with the pool), a job posted after it never runs.
TEST(BlockingPool, ShutdownWithJobsRunningAndQueuedEndsCleanly) {
  auto pool = std::make_unique<BlockingPool>(2);
  Gate gate;
  std::atomic<int> finished = 0;
  std::atomic<int> queued_ran = 0;
  std::atomic<int> late_ran = 0;
  auto queued_alive = std::make_shared<int>(0);
  for (int i = 0; i < 2; ++i) {
    pool->post([&] {
      gate.arrive_and_wait();
      ++finished;
    });
  }
  for (int i = 0; i < 3; ++i) pool->post([&queued_ran, queued_alive] { ++queued_ran; });
  ASSERT_TRUE(gate.wait_for_arrivals(2));
  std::thread opener([&] { gate.open(); });
  pool->shutdown();
  opener.join();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(pool->thread_count(), 0u);
  pool->post([&late_ran, queued_alive] { ++late_ran; });
  pool.reset();
  EXPECT_LE(queued_ran, 3);
  EXPECT_EQ(late_ran, 0);
  EXPECT_EQ(queued_alive.use_count(), 1);
}

// While every thread is held, shutdown cannot take the queued jobs: they are dropped unrun.
TEST(BlockingPool, JobsQueuedBehindHeldThreadsAreDroppedAtShutdown) {
  auto pool = std::make_unique<BlockingPool>(1);
  std::promise<void> release;
  std::promise<void> started;
  std::atomic<int> queued_ran = 0;
  auto queued_alive = std::make_shared<int>(0);
  pool->post([&started, held = release.get_future()] {
    started.set_value();
    held.wait();
  });
  started.get_future().wait();
  for (int i = 0; i < 3; ++i) pool->post([&queued_ran, queued_alive] { ++queued_ran; });
  std::thread stopper([&] { pool->shutdown(); });
  const bool stopping = eventually([&] { return pool->stopped(); });
  release.set_value();
  stopper.join();
  ASSERT_TRUE(stopping);
  EXPECT_EQ(queued_alive.use_count(), 4);
  pool.reset();
  EXPECT_EQ(queued_ran, 0);
  EXPECT_EQ(queued_alive.use_count(), 1);
}

// Threads that ended on idle are joined before the pool goes, with jobs still arriving.
TEST(BlockingPool, ShutdownWhileThreadsEndOnIdle) {
  for (int round = 0; round < 20; ++round) {
    BlockingPool pool(BlockingPool::kDefaultMaxThreads, 1ms);
    std::atomic<int> ran = 0;
    for (int i = 0; i < 8; ++i) {
      pool.post([&ran] { ++ran; });
      std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 3)));
    }
    EXPECT_TRUE(eventually([&] { return ran == 8; }));
    pool.shutdown();
    EXPECT_EQ(pool.thread_count(), 0u);
  }
}

}  // namespace
}  // namespace zoravik::rt
