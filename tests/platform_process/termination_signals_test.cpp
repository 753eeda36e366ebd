// The termination signals as calls on the watch's own thread, and the signals a launch asked to
// be ignored left alone.
#include "platform/termination_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

#include "child_test_support.hpp"

namespace zoravik::platform {
namespace {

using child_testing::eventually;

// What reached on_signal, and on which thread.
struct Seen {
  // Guards both vectors, because the recorder runs on the watch's thread while the test thread
  // reads through taken().
  std::mutex mutex;
  std::vector<int> signals;
  std::vector<std::thread::id> threads;

  // The callback captures this, so the Seen must outlive the watch; in each test the watch is
  // declared after it and is therefore destroyed first.
  std::function<void(int)> recorder() {
    return [this](int signal) {
      std::lock_guard lock(mutex);
      signals.push_back(signal);
      threads.push_back(std::this_thread::get_id());
    };
  }
  // Returns a copy made under the lock, so the caller compares a stable snapshot while the watch
  // may still be appending.
  std::vector<int> taken() {
    std::lock_guard lock(mutex);
    return signals;
  }
};

// Passing a null new action only reads the current disposition, so checking it never changes it.
void (*action_of(int signal))(int) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

// Sets a signal's action for the test and puts the previous one back.
class ScopedAction {
 public:
  // The zero-initialised sigaction has no flags, and the old action is saved in previous_ for the
  // destructor to restore.
  ScopedAction(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigaction(signal_, &action, &previous_);
  }
  ~ScopedAction() { ::sigaction(signal_, &previous_, nullptr); }
  ScopedAction(const ScopedAction&) = delete;
  ScopedAction& operator=(const ScopedAction&) = delete;

 private:
  int signal_;
  struct sigaction previous_ {};
};

// Resetting all three signals to SIG_DFL first means the watch starts from the same dispositions
// whatever the runner inherited.
TEST(TerminationSignalWatch, EachSignalReachesTheWatchOnItsOwnThread) {
  // Whatever the test runner was started with.
  const ScopedAction hangup(SIGHUP, SIG_DFL);
  const ScopedAction interrupt(SIGINT, SIG_DFL);
  const ScopedAction terminate(SIGTERM, SIG_DFL);
  Seen seen;
  auto watch = TerminationSignalWatch::start(seen.recorder());
  ASSERT_TRUE(watch) << watch.error();
  // raise returns 0 on success, so a failed raise stops the test before it waits for deliveries
  // that will never come.
  for (const int signal : {SIGHUP, SIGINT, SIGTERM}) ASSERT_EQ(::raise(signal), 0);
  // Delivery happens on another thread, so the test polls until all three calls are recorded
  // instead of checking right away.
  ASSERT_TRUE(eventually([&] { return seen.taken().size() == 3; }));
  EXPECT_EQ(seen.taken(), (std::vector<int>{SIGHUP, SIGINT, SIGTERM}));
  // Every recorded call ran on a thread other than the one that raised the signal.
  for (const auto& thread : seen.threads) EXPECT_NE(thread, std::this_thread::get_id());
}

// Each of the three signals takes a turn as the ignored one, with the other two left at their
// defaults.
TEST(TerminationSignalWatch, ASignalIgnoredAtTheStartStaysIgnored) {
  for (const int ignored : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(ignored);
    const ScopedAction hangup(SIGHUP, SIG_DFL);
    const ScopedAction interrupt(SIGINT, SIG_DFL);
    const ScopedAction terminate(SIGTERM, SIG_DFL);
    const ScopedAction nohup(ignored, SIG_IGN);
    Seen seen;
    {
      auto watch = TerminationSignalWatch::start(seen.recorder());
      ASSERT_TRUE(watch) << watch.error();
      // Starting the watch must leave SIG_IGN in place for the ignored signal.
      EXPECT_EQ(action_of(ignored), SIG_IGN);
      // Signals are handled in the order raised; an ignored one never reaches the watch.
      for (const int signal : {SIGHUP, SIGINT, SIGTERM}) ASSERT_EQ(::raise(signal), 0);
      // Only two of the three raised signals can arrive, because the third is ignored.
      ASSERT_TRUE(eventually([&] { return seen.taken().size() == 2; }));
    }
    std::vector<int> others;
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
      if (signal != ignored) others.push_back(signal);
    }
    // The recorded order is the raise order with the ignored signal left out; for example,
    // ignoring SIGINT leaves {SIGHUP, SIGTERM}.
    EXPECT_EQ(seen.taken(), others);
    // Dropping the watch at the end of the inner block still leaves the ignored signal ignored.
    EXPECT_EQ(action_of(ignored), SIG_IGN);
  }
}

// A handler of the test's own, whose address can be compared with what sigaction reports.
extern "C" void test_handler(int) {}

TEST(TerminationSignalWatch, DroppingItPutsThePreviousActionsBack) {
  const ScopedAction own(SIGTERM, test_handler);
  {
    auto watch = TerminationSignalWatch::start([](int) {});
    ASSERT_TRUE(watch) << watch.error();
    // While the watch lives, SIGTERM has some other action in place of the test's handler.
    EXPECT_NE(action_of(SIGTERM), test_handler);
  }
  EXPECT_EQ(action_of(SIGTERM), test_handler);
}

TEST(TerminationSignalWatch, OneWatchAtATime) {
  auto first = TerminationSignalWatch::start([](int) {});
  ASSERT_TRUE(first) << first.error();
  // A second start is refused while the first watch still exists.
  EXPECT_FALSE(TerminationSignalWatch::start([](int) {}));
  // Resetting the first watch ends it, and after that a new start succeeds.
  first->reset();
  EXPECT_TRUE(TerminationSignalWatch::start([](int) {}));
}

}  // namespace
}  // namespace zoravik::platform
