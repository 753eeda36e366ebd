#pragma once
// Confines every path of a tool request to the workspace root that the request names.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "platform/file_handle.hpp"
#include "platform/fs.hpp"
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

// resolve_target with the target held as well, opened by its canonical path as
// platform::open_canonical_directory opens it (a link met on the way fails with ELOOP), so a
// caller decides on the object it holds. When no link lies below the root, the open that holds the
// target is also what resolves it.
struct HeldTarget {
  ResolvedTarget resolved;
  // The open's outcome; ENOENT when the target does not exist.
  Expected<platform::FileHandle, std::error_code> held;
};
Expected<HeldTarget, PathGuardError> resolve_and_hold_target(std::string_view root,
                                                             std::string_view path,
                                                             platform::OpenIntent intent);

// The refusal of a target that turned out to lie elsewhere than where it was resolved.
PathGuardError escapes_root_error(const std::filesystem::path& root,
                                  const std::filesystem::path& target);

// The checks that look at the request path's text alone (trimming, emptiness, absolute paths,
// drive prefixes, "..", hidden names), by the given rule set: what resolve_in_workspace refuses
// before it touches the file system.
std::optional<PathGuardError> check_path_text(std::string_view path,
                                              path_syntax::Style style = path_syntax::kHostStyle);

// The next two take locations already resolved (canonical), as the tools find them: the root from
// resolve_in_workspace, a file from the descriptor it was opened by. Resolving a name again here
// would judge whatever the name leads to by then, not the object in hand, and would cost a walk
// of the whole path for every file.

// The target's components begin with all of the root's: by components, not by text (/work2 is not
// inside /work), and the root is inside itself.
bool is_inside_root(const std::filesystem::path& root, const std::filesystem::path& target);

// The file's path relative to the root with '/' separators, or EscapesRoot when it lies outside.
Expected<std::string, PathGuardError> relative_slash_path(const std::filesystem::path& root,
                                                          const std::filesystem::path& file);

}  // namespace zoravik::tools
