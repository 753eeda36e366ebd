// The exit handling waits on the event-loop thread for work on the run time (the sidecars'
// shutdown) while workers may be waiting for the loop (delayed size saves asking whether the
// window is maximized). Neither may wait for the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "shell/shell_fixture.hpp"

namespace zoravik::shell::testing {
namespace {

using namespace std::chrono_literals;

// Ends the test process with a failure when the guarded scope has not finished in time, since a
// thread stuck in a deadlock cannot be unwound.
class DeadlockGuard {
 public:
  explicit DeadlockGuard(std::chrono::seconds limit)
      : watcher_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fputs("deadlock: the exit did not finish\n", stderr);
            std::fflush(stderr);
            std::_Exit(1);
          }
        }) {}
  ~DeadlockGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watcher_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;
};

class ExitWaitTest : public ShellTest {};

TEST_F(ExitWaitTest, TheExitFinishesWithOneWorkerAndManyQueriesWaitingForTheLoop) {
  start_core({}, false, 1);
  platform::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"60"};
  auto child = platform::spawn(sleeper, core_->runtime().executor());
  ASSERT_TRUE(child) << child.error();

  bool ready = false;
  bool exit_handled = false;
  core_->start([&](AppHandle& app, RunEvent event) {
    if (event == RunEvent::Ready) ready = true;
    if (event != RunEvent::Exit) return;
    // As the exit handling does with the sidecars: kill, then wait here for the run time.
    (void)child->kill();
    exit_handled = static_cast<bool>(app.runtime().run_to_completion_here(child->wait()));
  });
  ASSERT_TRUE(wait_until([&] { return ready; }));
  auto window = core_->get_window("main");
  ASSERT_TRUE(window);

  constexpr int kQueries = 8;
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};
  for (int i = 0; i < kQueries; ++i) {
    core_->runtime().spawn([](std::shared_ptr<Window> window, std::atomic<int>& asked,
                              std::atomic<int>& answered) -> rt::asio::awaitable<void> {
      ++asked;
      (void)window->is_maximized();
      ++answered;
      co_return;
    }(window, asked, answered));
  }
  // The only worker now waits for this thread, which does not serve the loop meanwhile.
  while (asked.load() == 0) std::this_thread::sleep_for(1ms);

  DeadlockGuard guard(30s);
  core_->exit(0);
  ASSERT_TRUE(wait_until([&] { return exit_handled; }, 20000));
  EXPECT_TRUE(wait_until([&] { return answered.load() == kQueries; }, 20000));
}

}  // namespace
}  // namespace zoravik::shell::testing
