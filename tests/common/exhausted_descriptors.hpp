#pragma once
// Runs the process out of descriptors for the length of a test: the soft limit is lowered near
// what is open, and every descriptor still free but `spare` is taken until the object goes.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <vector>

namespace zoravik::testing {

class ExhaustedDescriptors {
 public:
  explicit ExhaustedDescriptors(std::size_t spare) {
    if (::getrlimit(RLIMIT_NOFILE, &original_) != 0) return;
    struct rlimit low = original_;
    low.rlim_cur = std::min<rlim_t>(original_.rlim_cur, open_count() + 64);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    if (!lowered_) return;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (std::size_t i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~ExhaustedDescriptors() {
    for (const int fd : held_) ::close(fd);
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &original_);
  }
  ExhaustedDescriptors(const ExhaustedDescriptors&) = delete;
  ExhaustedDescriptors& operator=(const ExhaustedDescriptors&) = delete;

  // The limit was lowered and the free descriptors taken.
  bool in_force() const { return lowered_ && !held_.empty(); }

 private:
  static std::size_t open_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return count;
  }

  struct rlimit original_ {};
  bool lowered_ = false;
  std::vector<int> held_;
};

}  // namespace zoravik::testing
