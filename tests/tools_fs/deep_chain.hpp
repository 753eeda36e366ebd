#pragma once
// A chain of folders named "d" deeper than the longest path the system takes, with links placed
// at chosen depths. Built and removed through descriptors, since no path reaches its bottom.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zoravik::testing {

class DeepChain {
 public:
  DeepChain(std::filesystem::path top, int depth) : top_(std::move(top)), depth_(depth) {
    int at = ::open(top_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && at >= 0; ++level) {
      ::mkdirat(at, "d", 0755);
      at = step(at, "d", O_PATH);
    }
    if (at >= 0) ::close(at);
  }
  ~DeepChain() {
    // Down to the bottom, then up again, removing each level's links and then the level.
    int at = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth_ && at >= 0; ++level) {
      const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) break;
      ::close(at);
      at = next;
    }
    while (at >= 0) {
      for (const auto& name : link_names_) ::unlinkat(at, name.c_str(), 0);
      const int up = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      if (up < 0) break;
      if (::unlinkat(up, "d", AT_REMOVEDIR) != 0) {
        ::close(up);
        break;
      }
      at = up;
    }
  }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

  // A link named `name` at `depth` levels down whose content is `target`; false if not made.
  bool link(int depth, const std::string& name, const std::string& target) {
    int at = ::open(top_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && at >= 0; ++level) at = step(at, "d", O_PATH);
    if (at < 0) return false;
    const bool made = ::symlinkat(target.c_str(), at, name.c_str()) == 0;
    ::close(at);
    if (made) link_names_.push_back(name);
    return made;
  }

  static std::string repeated(std::string_view part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
  }

 private:
  // The folder `name` below `at` (which is closed).
  static int step(int at, const char* name, int mode) {
    const int next = ::openat(at, name, mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    return next;
  }

  std::filesystem::path top_;
  int depth_;
  std::vector<std::string> link_names_;
};

}  // namespace zoravik::testing
