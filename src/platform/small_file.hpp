#pragma once
// Reading a small file of our own (a setting, a saved state) by a name that someone else may have
// pointed at a FIFO, a device or a huge file. POSIX implementation in small_file_posix.cpp.
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/expected.hpp"

namespace zoravik::platform {

// The whole content of the regular file at `path` (links followed) when it holds at most
// `max_bytes`. The object is judged before anything opens it for reading, so nothing waits and
// nothing is read from what is not a regular file: a folder fails with EISDIR, a FIFO, a device or
// a socket with ENXIO, a larger file (or one that grows past the bound while read) with EFBIG.
Expected<std::string, std::error_code> read_small_regular_file(const std::filesystem::path& path,
                                                               std::size_t max_bytes);

}  // namespace zoravik::platform
