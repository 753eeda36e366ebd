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

// resolve_in_workspace with what it learnt on the way, so a caller can open the target beneath
// the root without resolving anything again.
struct ResolvedTarget {
  std::filesystem::path root;    // canonical
  std::filesystem::path target;  // canonical when `exists`; else the root joined with the path
  bool exists = false;
  // The target's names below the root, '/'-separated (empty for the root itself).
  std::string relative() const;
};
Expected<ResolvedTarget, PathGuardError> resolve_target(std::string_view root,
                                                        std::string_view path);

// The refusal of a target that turned out to lie elsewhere than where it was resolved.
PathGuardError escapes_root_error(const std::filesystem::path& root,
                                  const std::filesystem::path& target);

// The checks that look at the request path's text alone (trimming, emptiness, absolute paths,
// drive prefixes, "..", hidden names), by the given rule set: what resolve_in_workspace refuses
// before it touches the file system.
std::optional<PathGuardError> check_path_text(std::string_view path,
                                              path_syntax::Style style = path_syntax::kHostStyle);

bool is_inside_root(const std::filesystem::path& root, const std::filesystem::path& target);

// The file's path relative to the root with '/' separators.
Expected<std::string, PathGuardError> relative_slash_path(const std::filesystem::path& root,
                                                          const std::filesystem::path& file);

// A path found on disk, resolved once: its canonical form and its text relative to the root.
struct PathUnderRoot {
  std::filesystem::path canonical;
  std::string relative;
};
// What is_inside_root and relative_slash_path together say of `path`, resolving it once and the
// root not at all (`canonical_root` is canonical already). Nothing when it lies outside or cannot
// be resolved.
std::optional<PathUnderRoot> locate_under_root(const std::filesystem::path& canonical_root,
                                               const std::filesystem::path& path);

}  // namespace zoravik::tools
