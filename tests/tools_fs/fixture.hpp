#pragma once
// A small file tree in a fresh temporary folder, removed again at the end of the test.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zoravik::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zoravik-fs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = std::filesystem::canonical(pattern);
  }
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& base() const { return base_; }
  std::filesystem::path operator/(std::string_view relative) const {
    return base_ / std::string(relative);
  }

  // Writes a file, creating its folders.
  std::filesystem::path file(std::string_view relative, std::string_view content = "") const {
    const auto path = *this / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }
  std::filesystem::path dir(std::string_view relative) const {
    const auto path = *this / relative;
    std::filesystem::create_directories(path);
    return path;
  }
  // A symbolic link at `relative` whose content is `target` (as written, relative or absolute).
  std::filesystem::path link(std::string_view relative, const std::filesystem::path& target) const {
    const auto path = *this / relative;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
    return path;
  }

 private:
  std::filesystem::path base_;
};

}  // namespace zoravik::testing
