/*
 * A temporary folder and environment changes are undone in their destructors, and neither class
 * can be copied, so each undo happens exactly once. ScopedEnv saves a variable's value only the
 * first time it touches that name. Several changes to one name therefore still restore the value
 * from before the test. write_file and read_file work in binary mode, and read_file gives nullopt
 * when the file cannot be opened.
 */
#pragma once
// Test helpers: a temporary folder removed at the end, and environment variables restored at
// the end.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace zoravik::testing {

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::random_device random;
    // The process id plus a random number keeps parallel test processes, and several TempDirs in
    // one process, from sharing a folder. create_directories also creates base if it is missing.
    path_ = base / ("zoravik-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets and unsets variables for one test; the destructor puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    // Each saved name is restored once: reset to its old text, or removed if it had none.
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // Only the first call saves. A later set would otherwise save the test's own value, and
    // teardown would restore that value instead of the original.
    if (saved_.contains(name)) return;
    const char* old = ::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const std::filesystem::path& file, const std::string& content) {
  // Missing parent folders are created first, so nested paths can be written in one step;
  // create_directories throws if it cannot create them.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing or unopenable file gives nullopt, so comparing the result with any string fails.
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace zoravik::testing
