#pragma once
// Small POSIX helpers shared by the platform layer's own files; not for use outside it.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.hpp"

namespace zoravik::platform::posix {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The same file-system object: device and inode agree.
inline bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "<what><subject>: <the system's message> (os error N)", for errors that name what failed.
inline std::string failure(std::string_view what, std::string_view subject, int error) {
  return std::string(what) + std::string(subject) + ": " +
         os_error_text(std::error_code(error, std::system_category()));
}

// The descriptor limit a child gets in place of the raised one (raise_descriptor_limit), if it
// was raised.
std::optional<struct rlimit> descriptor_limit_for_children();

}  // namespace zoravik::platform::posix
