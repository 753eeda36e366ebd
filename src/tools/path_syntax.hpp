#pragma once
// Path syntax as pure text logic, in the two rule sets the tools must speak: POSIX and Windows.
// Nothing here touches the file system, so both sets are tested on any host; the build picks
// the host's set (kHostStyle).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoravik::tools::path_syntax {

enum class Style { Posix, Windows };

#if defined(_WIN32)
inline constexpr Style kHostStyle = Style::Windows;
#else
inline constexpr Style kHostStyle = Style::Posix;
#endif

// POSIX: '/' only ('\' is an ordinary character). Windows: '\' and '/'.
bool is_separator(char c, Style style);

enum class PrefixKind {
  None,
  Verbatim,      // \\?\name
  VerbatimUnc,   // \\?\UNC\server\share
  VerbatimDisk,  // \\?\C:
  DeviceNs,      // \\.\name
  Unc,           // \\server\share
  Disk,          // C:
};

struct Prefix {
  PrefixKind kind = PrefixKind::None;
  std::size_t length = 0;   // bytes of the path taken by the prefix
  std::string_view first;   // name, server or device; the drive letter for the disk kinds
  std::string_view second;  // share
};

// The Windows prefix at the start of a path (kind None when there is none). Either slash counts
// in the first eight bytes, as the system's own parser allows.
Prefix parse_windows_prefix(std::string_view path);

enum class ComponentKind { Prefix, RootDir, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;
  Prefix prefix;  // only for ComponentKind::Prefix
};

// Same component: names byte for byte, a drive letter without regard to case.
bool same_component(const Component& a, const Component& b);

// Components in order: repeated separators and inner "." vanish, a leading "." is CurDir, a
// leading separator (or a Windows prefix's implicit root) is RootDir.
std::vector<Component> components(std::string_view path, Style style);

// POSIX: begins with '/'. Windows: a prefix and a root (C:\x, \\server\share, \\.\dev, \\?\x).
bool is_absolute(std::string_view path, Style style);

// At least two bytes and the second is ':', or the first two are "\\" or "//".
bool has_drive_like_start(std::string_view path);

// Appends `path` to `base` as the platform pushes a path: a separator between them unless the
// base ends with one; an absolute path replaces the base; on Windows a path that begins with a
// separator replaces everything after the base's prefix, and a verbatim base gets the path's
// components with '\' (no "." kept).
std::string join(std::string_view base, std::string_view path, Style style);

// Windows: "\\?\C:\..." without its verbatim prefix when the plain drive path means the same
// file (valid names, no reserved device names, within the length limits); otherwise unchanged.
std::string simplify_verbatim(std::string_view path);

// `path` begins with all of `base`'s components, both being canonical (as the system spells a
// resolved location: no "." or "..", no repeated separators). Cheaper than strip_base: on POSIX a
// prefix of names is then a prefix of text.
bool canonical_within(std::string_view base, std::string_view path, Style style);

// The components of `path` that follow those of `base`, or nullopt when `path` does not begin
// with all of `base`'s components.
std::optional<std::vector<Component>> strip_base(std::string_view base, std::string_view path,
                                                 Style style);

// A path's bytes as these rules read them (UTF-8 on Windows), and back.
std::string path_bytes(const std::filesystem::path& path);
std::filesystem::path path_from_bytes(std::string_view bytes);

// Component texts joined with '/'.
std::string join_with_slashes(const std::vector<Component>& parts);

}  // namespace zoravik::tools::path_syntax
