// The run time is sized by the cores this process may use, which taskset or a container's cpuset
// can make fewer than the machine's.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/platform.hpp"

namespace zoravik::platform {
namespace {

TEST(UsableCpuCount, FollowsTheCpuMaskNotTheMachine) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  const int first = [&] {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &original)) return cpu;
    }
    return -1;
  }();
  ASSERT_GE(first, 0);
  EXPECT_EQ(usable_cpu_count(), static_cast<std::size_t>(CPU_COUNT(&original)));

  // The mask belongs to the calling thread, so a thread of its own keeps the test's mask intact.
  std::size_t narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = usable_cpu_count();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace zoravik::platform
