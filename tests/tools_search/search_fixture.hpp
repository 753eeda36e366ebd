/*
 * Makes a uniquely named folder under the system temporary directory when constructed, exposes its
 * canonical path, and deletes the whole tree when destroyed. write and mkdir take paths relative
 * to that root and create any missing parent folders first. Copying is deleted, so exactly one
 * object removes the folder.
 */
#pragma once
// A temporary workspace folder for search tests, removed with the fixture.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace zoravik::tools::testing {

class TempTree {
 public:
  TempTree() {
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    // create_directory returns false when the name already exists, so each pass draws a new random
    // suffix until a fresh name is claimed.
    for (int attempt = 0;; ++attempt) {
      root_ =
          base / ("zoravik-search-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
      if (std::filesystem::create_directory(root_)) break;
    }
    // Resolved once here, so every path built from root() has no symbolic links or relative parts.
    root_ = std::filesystem::canonical(root_);
  }
  ~TempTree() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path write(std::string_view relative, std::string_view bytes) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    // Binary mode writes the bytes unchanged, so "\r\n" endings stay as given.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::filesystem::path mkdir(std::string_view relative) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path);
    return path;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace zoravik::tools::testing
