#pragma once
// Confines every path of a tool request to the workspace root that the request names.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "support/expected.hpp"
#include "tools/path_syntax.hpp"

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

// The checks that look at the request path's text alone (trimming, emptiness, absolute paths,
// drive prefixes, "..", hidden names), by the given rule set: what resolve_in_workspace refuses
// before it touches the file system.
std::optional<PathGuardError> check_path_text(std::string_view path,
                                              path_syntax::Style style = path_syntax::kHostStyle);

bool is_inside_root(const std::filesystem::path& root, const std::filesystem::path& target);

// The file's path relative to the root with '/' separators.
Expected<std::string, PathGuardError> relative_slash_path(const std::filesystem::path& root,
                                                          const std::filesystem::path& file);

}  // namespace zoravik::tools
