// A thread that runs bulk work lowers its own priority, and only its own: the other threads of the
// process keep theirs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/thread.hpp"

namespace zoravik::platform {
namespace {

int nice_of_this_thread() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  EXPECT_EQ(errno, 0);
  return nice;
}

TEST(ThreadPriority, LowersTheCallingThreadOnly) {
  const int before = nice_of_this_thread();
  int lowered = before;
  Status status;
  std::thread([&] {
    status = lower_this_thread_priority();
    lowered = nice_of_this_thread();
  }).join();
  ASSERT_TRUE(status) << status.error();
  EXPECT_GT(lowered, before);
  EXPECT_EQ(nice_of_this_thread(), before);
}

TEST(ThreadPriority, LoweringAgainStaysAtTheLowestLevel) {
  int last = 0;
  Status status;
  std::thread([&] {
    for (int i = 0; i < 4 && status; ++i) status = lower_this_thread_priority();
    last = nice_of_this_thread();
  }).join();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(last, 19);
}

}  // namespace
}  // namespace zoravik::platform
