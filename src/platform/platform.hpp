#pragma once
// Operating-system specifics behind small functions. This file has a POSIX implementation
// (platform_posix.cpp); a Windows one goes beside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.hpp"

namespace zoravik::platform {

// Suffix of executable files: ".exe" on Windows, none here.
#if defined(_WIN32)
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr std::string_view kExeSuffix = "";
#endif

// Path of the running executable, when the system can tell it.
std::optional<std::filesystem::path> current_exe();

// This process's arguments, as the system passed them (the program's name first).
std::vector<std::string> process_arguments();

// Folder of the running executable, or nullopt when the path or its parent is unknown.
std::optional<std::filesystem::path> exe_dir_if_known();

// Folder of the executable at `exe`: "." when its path is unknown or has no parent.
std::filesystem::path exe_dir_of(const std::optional<std::filesystem::path>& exe);

// Folder of the running executable, "." when unknown.
std::filesystem::path exe_dir();

// Value of an environment variable; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

// Sets an environment variable for this process and the children it starts.
Status set_env_var(const char* name, std::string_view value);

// The per-user roaming application-data folder ($XDG_CONFIG_HOME, else $HOME/.config here);
// nullopt when neither gives an absolute path.
std::optional<std::filesystem::path> roaming_app_data_dir();

// Looks a bare program name up in the folders of PATH: the first executable regular file.
std::optional<std::filesystem::path> find_on_path(std::string_view program);
// The same in the folders of `search_path`, written as PATH is (':' between folders).
std::optional<std::filesystem::path> find_on_path(std::string_view program,
                                                  std::string_view search_path);

// A path as UTF-8 text; bytes without a Unicode form become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// How many cores this process may run on: its CPU mask (taskset, a container's cpuset), not
// every core of the machine. At least 1.
std::size_t usable_cpu_count();

// The machine's physical memory in bytes (0 when the system cannot tell).
std::uint64_t physical_memory_bytes();

// The system's message for an error code followed by " (os error N)", as the tools report it.
std::string os_error_text(const std::error_code& error);

}  // namespace zoravik::platform
