#pragma once
// How many cores this process may run on: the CPU mask it was given (taskset, a container's
// cpuset), not every core of the machine. Header-only, so the run time below the platform's
// other modules can size its threads by it without linking them.
#include <sched.h>

#include <cstddef>
#include <thread>

namespace zoravik::platform {

inline std::size_t usable_cpu_count() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1;
}

}  // namespace zoravik::platform
