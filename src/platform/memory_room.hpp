#pragma once
// How much more memory this process may take before the system refuses it or kills it. POSIX
// (Linux) implementation in memory_room_posix.cpp.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "support/expected.hpp"

namespace zoravik::platform {

// The least of the kernel's MemAvailable and, for every memory cgroup this process lies in
// (cgroup v2, or the v1 memory controller), at each level up to the top it can see: the group's
// limit less what the group uses now, its inactive page cache not counted (the kernel reclaims
// that before it kills). Fails only when MemAvailable cannot be read.
Expected<std::uint64_t, std::error_code> memory_room_bytes();

// The same, with every file read under `system_root` instead of "/" (proc/meminfo,
// proc/self/cgroup, proc/self/mountinfo and the cgroup folders it names): a fixture of files shows
// what the function makes of a system.
Expected<std::uint64_t, std::error_code> memory_room_bytes_under(
    const std::filesystem::path& system_root);

}  // namespace zoravik::platform
