#include "tools/path_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "support/utf8.hpp"
#include "tools/path_syntax.hpp"

namespace zoravik::tools {
namespace {

namespace syntax = path_syntax;
constexpr syntax::Style kStyle = syntax::kHostStyle;

constexpr char kEmptyPathText[] = "空路径";
constexpr char kAbsolutePathText[] = "绝对路径不被允许: {}";
constexpr char kDrivePrefixText[] = "Windows 盘符前缀不被允许: {}";
constexpr char kTraversalText[] = "包含危险穿越段 '..': {}";
constexpr char kHiddenSegmentText[] = "包含隐藏目录段 (.开头): {}";
constexpr char kEscapesRootText[] = "路径跳出工作区根: {} -> {}";
constexpr char kIoText[] = "IO 错误: {}";

// The only names that may begin with a dot.
constexpr std::array<std::string_view, 3> kAllowedDotNames = {".data", ".trash", ".upload"};

using syntax::path_bytes;
using syntax::path_from_bytes;

Expected<std::filesystem::path, std::error_code> canonical_form(const std::filesystem::path& path) {
  auto resolved = platform::canonicalize(path);
  if (!resolved || kStyle == syntax::Style::Posix) return resolved;
  return path_from_bytes(syntax::simplify_verbatim(path_bytes(*resolved)));
}

PathGuardError path_error(PathGuardError::Kind kind, std::string_view path) {
  return PathGuardError{kind, std::string(path), {}, {}};
}

PathGuardError io_error(const std::error_code& error) {
  return PathGuardError{PathGuardError::Kind::Io, {}, {}, platform::os_error_text(error)};
}

// A failure to canonicalize after which the joined text stands for the target: nothing is under
// that name (a missing part, a part that is not a folder), or a loop of links that never reaches
// anything. Whatever the caller then does with the target, it opens it without following a link,
// so neither can lead it out of the root. Any other failure (a chain of names too long to follow)
// leaves the real location unknown.
bool names_nothing_reachable(const std::error_code& error) {
  return platform::is_absent(error) || error == std::errc::too_many_symbolic_link_levels;
}

}  // namespace

PathGuardError escapes_root_error(const std::filesystem::path& root,
                                  const std::filesystem::path& target) {
  return PathGuardError{PathGuardError::Kind::EscapesRoot,
                        platform::path_text(root),
                        platform::path_text(target),
                        {}};
}

// The first offending rule decides.
std::optional<PathGuardError> check_path_text(std::string_view path, syntax::Style style) {
  const std::string_view trimmed = utf8::trim(path);
  using Kind = PathGuardError::Kind;
  if (trimmed.empty()) return path_error(Kind::EmptyPath, {});
  if (syntax::is_absolute(trimmed, style)) return path_error(Kind::AbsolutePath, trimmed);
  if (syntax::has_drive_like_start(trimmed)) return path_error(Kind::DrivePrefix, trimmed);
  for (const syntax::Component& part : syntax::components(trimmed, style)) {
    if (part.kind == syntax::ComponentKind::ParentDir) return path_error(Kind::Traversal, trimmed);
    if (part.kind == syntax::ComponentKind::Normal && part.text.starts_with('.') &&
        std::find(kAllowedDotNames.begin(), kAllowedDotNames.end(), part.text) ==
            kAllowedDotNames.end()) {
      return path_error(Kind::HiddenSegment, trimmed);
    }
  }
  return std::nullopt;
}

std::string format_path_guard_error(const PathGuardError& error) {
  using Kind = PathGuardError::Kind;
  switch (error.kind) {
    case Kind::EmptyPath:
      return kEmptyPathText;
    case Kind::AbsolutePath:
      return fmt::format(kAbsolutePathText, error.path);
    case Kind::DrivePrefix:
      return fmt::format(kDrivePrefixText, error.path);
    case Kind::Traversal:
      return fmt::format(kTraversalText, error.path);
    case Kind::HiddenSegment:
      return fmt::format(kHiddenSegmentText, error.path);
    case Kind::EscapesRoot:
      return fmt::format(kEscapesRootText, error.path, error.target);
    case Kind::Io:
      return fmt::format(kIoText, error.io);
  }
  return {};
}

Expected<std::filesystem::path, PathGuardError> resolve_in_workspace(std::string_view root,
                                                                     std::string_view path) {
  auto resolved = resolve_target(root, path);
  if (!resolved) return unexpected(std::move(resolved.error()));
  return std::move(resolved->target);
}

namespace {

// The request path (checked already) under the canonical root: the root canonicalized as today,
// and the joined text the target is looked up by.
struct Joined {
  std::filesystem::path root;
  std::filesystem::path joined;
  std::string_view trimmed;
};

Expected<Joined, PathGuardError> join_under_canonical_root(std::string_view root,
                                                           std::string_view path) {
  if (auto refused = check_path_text(path)) return unexpected(std::move(*refused));
  Joined joined;
  joined.trimmed = utf8::trim(path);
  auto canonical_root = canonical_form(path_from_bytes(root));
  if (!canonical_root) return unexpected(io_error(canonical_root.error()));
  joined.root = std::move(*canonical_root);
  joined.joined = path_from_bytes(syntax::join(path_bytes(joined.root), joined.trimmed, kStyle));
  return joined;
}

Expected<ResolvedTarget, PathGuardError> resolve_joined(Joined joined) {
  ResolvedTarget resolved;
  resolved.root = std::move(joined.root);
  auto target = canonical_form(joined.joined);
  if (target) {
    resolved.target = std::move(*target);
    resolved.exists = true;
  } else if (names_nothing_reachable(target.error())) {
    // A target that does not exist yet stays as joined; the inside test still applies.
    resolved.target = std::move(joined.joined);
  } else {
    // Where the path leads is unknown: its unresolved text proves nothing about it.
    return unexpected(io_error(target.error()));
  }

  // Both sides are resolved already: compare them as they are.
  if (!is_inside_root(resolved.root, resolved.target)) {
    return unexpected(escapes_root_error(resolved.root, resolved.target));
  }
  return resolved;
}

// The canonical form of a path met from the canonical root through real folders only: the root
// followed by the path's names, "." and repeated separators gone (".." never passes the checks).
std::filesystem::path linkless_target(const std::filesystem::path& root, std::string_view trimmed) {
  std::vector<syntax::Component> names;
  for (const syntax::Component& part : syntax::components(trimmed, kStyle)) {
    if (part.kind == syntax::ComponentKind::Normal) names.push_back(part);
  }
  std::string text = path_bytes(root);
  if (names.empty()) return path_from_bytes(text);
  if (!text.ends_with('/')) text.push_back('/');
  text.append(syntax::join_with_slashes(names));
  return path_from_bytes(text);
}

}  // namespace

Expected<ResolvedTarget, PathGuardError> resolve_target(std::string_view root,
                                                        std::string_view path) {
  auto joined = join_under_canonical_root(root, path);
  if (!joined) return unexpected(std::move(joined.error()));
  return resolve_joined(std::move(*joined));
}

Expected<HeldTarget, PathGuardError> resolve_and_hold_target(std::string_view root,
                                                             std::string_view path,
                                                             platform::OpenIntent intent) {
  auto joined = join_under_canonical_root(root, path);
  if (!joined) return unexpected(std::move(joined.error()));
  // A trailing separator asks for a folder, which the name-by-name walk of kernels without
  // openat2 would not insist on: such a path is resolved by name.
  if (kStyle == syntax::Style::Posix && !joined->trimmed.ends_with('/')) {
    // Opened without following any link from "/" on, the joined path already is the target's
    // canonical form, held as it was found: walking the root's folders again to resolve it would
    // cost a look-up per folder and tell nothing more.
    auto held = platform::open_canonical_directory(joined->joined, intent);
    if (held) {
      HeldTarget target{{std::move(joined->root), {}, true}, std::move(*held)};
      target.resolved.target = linkless_target(target.resolved.root, joined->trimmed);
      return target;
    }
    // A link on the way (perhaps one leading out of the root), nothing there, or any other
    // failure: the target is resolved by name, and held, as by resolve_target.
  }
  auto resolved = resolve_joined(std::move(*joined));
  if (!resolved) return unexpected(std::move(resolved.error()));
  if (!resolved->exists) {
    return HeldTarget{std::move(*resolved),
                      unexpected(std::make_error_code(std::errc::no_such_file_or_directory))};
  }
  auto held = platform::open_canonical_directory(resolved->target, intent);
  return HeldTarget{std::move(*resolved), std::move(held)};
}

std::string ResolvedTarget::relative() const {
  const std::string root_text = path_bytes(root);
  const std::string target_text = path_bytes(target);
  const auto rest = syntax::strip_base(root_text, target_text, kStyle);
  return rest ? syntax::join_with_slashes(*rest) : std::string();
}

bool is_inside_root(const std::filesystem::path& root, const std::filesystem::path& target) {
  return syntax::canonical_within(path_bytes(root), path_bytes(target), kStyle);
}

Expected<std::string, PathGuardError> relative_slash_path(const std::filesystem::path& root,
                                                          const std::filesystem::path& file) {
  // The components point into these texts: keep them alive while the components are used.
  const std::string root_text = path_bytes(root);
  const std::string file_text = path_bytes(file);
  const auto rest = syntax::strip_base(root_text, file_text, kStyle);
  if (!rest) return unexpected(escapes_root_error(root, file));
  // Only separators become '/': a '\' inside a POSIX name is part of the name.
  return utf8::to_lossy(syntax::join_with_slashes(*rest));
}

}  // namespace zoravik::tools
