/*
 * Linux and POSIX versions of the platform queries: allowed CPU count, memory size, executable
 * path and folder, process arguments read from /proc, environment access, the config folder, PATH
 * lookup and error text. exe_dir_if_known and exe_dir build on current_exe, and the one-argument
 * find_on_path reads PATH and hands it to the two-argument one. Most failures come back as
 * nullopt, 0, "." or an error Status.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"
#include "support/utf8.hpp"

namespace zoravik::platform {

std::size_t usable_cpu_count() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // When the affinity mask can't be read or counts no CPU, the fallback is hardware_concurrency,
  // which may be 0; hence the max with 1.
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    if (const int count = CPU_COUNT(&mask); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it can't tell. For example, 4,000,000 pages of 4096 bytes make
  // 16,384,000,000, and the product is taken in 64 bits so it can't overflow a 32-bit long.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Fails where /proc is unavailable.
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::vector<std::string> process_arguments() {
  // Linux keeps the arguments of the running process, each ended by a zero byte.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)),
                        std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  // Each zero byte ends one argument: "ls\0-l\0" gives {"ls", "-l"}, and "a\0\0" gives {"a", ""}.
  for (const char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Keeps a last argument that has no closing zero byte.
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

std::optional<std::filesystem::path> exe_dir_if_known() {
  auto exe = current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::filesystem::path exe_dir_of(const std::optional<std::filesystem::path>& exe) {
  // For example, "/usr/bin/tool" gives "/usr/bin", while a bare "tool" has no parent and gives
  // ".".
  if (!exe || !exe->has_parent_path()) return std::filesystem::path(".");
  return exe->parent_path();
}

std::filesystem::path exe_dir() {
  return exe_dir_of(current_exe());
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

Status set_env_var(const char* name, std::string_view value) {
  // The copy supplies the terminating zero that a string_view may lack; the 1 replaces any
  // existing value.
  if (::setenv(name, std::string(value).c_str(), 1) != 0) {
    return unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  for (const auto& [variable, suffix] :
       {std::pair{"XDG_CONFIG_HOME", ""}, std::pair{"HOME", ".config"}}) {
    const char* value = std::getenv(variable);
    // Unset or relative values are skipped, so XDG_CONFIG_HOME=cfg falls through and HOME=/home/u
    // gives /home/u/.config.
    if (value == nullptr || value[0] != '/') continue;
    std::filesystem::path dir(value);
    if (suffix[0] != '\0') dir /= suffix;
    return dir;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_on_path(program, path);
}

std::optional<std::filesystem::path> find_on_path(std::string_view program,
                                                  std::string_view search_path) {
  std::string_view rest(search_path);
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty field, as in "/bin::/usr/bin" or a trailing ':', means the current folder.
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / std::string(program);
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    // Stops after the last field.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string path_text(const std::filesystem::path& path) {
  return utf8::to_lossy(path.native());
}

std::string os_error_text(const std::error_code& error) {
  std::string message = error.message();
  // The system's own message, then its code: "No such file or directory (os error 2)".
  return message + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace zoravik::platform
