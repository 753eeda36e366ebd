// The shell's run time keeps its loops ahead of blocking work: a blocking-pool thread runs at a
// lower priority than an event loop, so many walks at once do not starve the connections.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <future>

#include "shell/shell_fixture.hpp"

namespace zoravik::shell::testing {
namespace {

int nice_of_this_thread() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

TEST_F(ShellTest, BlockingWorkRunsBelowTheEventLoops) {
  start_core({}, false, 2);
  rt::Runtime& runtime = core_->runtime();
  std::promise<int> on_loop;
  boost::asio::post(runtime.loop(0), [&on_loop] { on_loop.set_value(nice_of_this_thread()); });
  std::promise<int> on_pool;
  runtime.blocking_pool().post([&on_pool] { on_pool.set_value(nice_of_this_thread()); });
  const int loop_nice = on_loop.get_future().get();
  const int pool_nice = on_pool.get_future().get();
  EXPECT_GT(pool_nice, loop_nice);
}

}  // namespace
}  // namespace zoravik::shell::testing
