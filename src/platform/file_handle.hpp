#pragma once
// An open descriptor, closed when dropped. The one owner of descriptors in the platform layer.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

namespace zoravik::platform {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to a new owner.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The name under which the kernel shows an open descriptor of this process: opening it reaches the
// object the descriptor holds, wherever its path has moved since.
inline std::filesystem::path descriptor_path(int fd) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

}  // namespace zoravik::platform
