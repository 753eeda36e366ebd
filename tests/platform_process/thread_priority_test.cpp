// A thread that runs bulk work lowers its own priority, and only its own: the other threads of the
// process keep theirs; a child it asks for (rg for a search) runs at that lowered priority too,
// though another thread forks it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/process.hpp"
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

// The child's own nice value, as `nice` without arguments prints it.
std::string nice_of_child() {
  Command command;
  command.program = "nice";
  auto run = run_captured(command);
  EXPECT_TRUE(run) << run.error();
  return run ? std::string(run->stdout_bytes) : std::string();
}

TEST(ThreadPriority, AChildRunsAtThePriorityOfTheThreadThatAskedForIt) {
  const int before = nice_of_this_thread();
  // The supervisor thread that forks every child starts here, at the process's priority.
  EXPECT_EQ(nice_of_child(), std::to_string(before) + "\n");
  std::string lowered_child;
  int lowered = before;
  std::thread([&] {
    ASSERT_TRUE(lower_this_thread_priority());
    lowered = nice_of_this_thread();
    lowered_child = nice_of_child();
  }).join();
  ASSERT_GT(lowered, before);
  EXPECT_EQ(lowered_child, std::to_string(lowered) + "\n");
  // The next child of an unlowered thread is back at the process's priority.
  EXPECT_EQ(nice_of_child(), std::to_string(before) + "\n");
}

}  // namespace
}  // namespace zoravik::platform
