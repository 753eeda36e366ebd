#pragma once
// Confines every path of a tool request to the workspace root that the request names.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "support/expected.hpp"

namespace zoravik::tools {

struct PathGuardError {
  enum class Kind {
    EmptyPath,
    AbsolutePath,
    DrivePrefix,
    Traversal,
    HiddenSegment,
    EscapesRoot,
    Io
  };
  Kind kind;
  std::string path;    // the trimmed request path; EscapesRoot: the canonical root text
  std::string target;  // EscapesRoot: the target text
  std::string io;      // Io: the I/O error's text
};

// The text a tool client receives in "error".
std::string format_path_guard_error(const PathGuardError& error);

// A request path resolved under the canonical root, or the reason it is refused.
Expected<std::filesystem::path, PathGuardError> resolve_in_workspace(std::string_view root,
                                                                     std::string_view path);

bool is_inside_root(const std::filesystem::path& root, const std::filesystem::path& target);

// The file's path relative to the root with '/' separators.
Expected<std::string, PathGuardError> relative_slash_path(const std::filesystem::path& root,
                                                          const std::filesystem::path& file);

}  // namespace zoravik::tools
