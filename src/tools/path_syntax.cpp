/*
 * Parses, compares and joins path text by POSIX or Windows rules without touching the file system.
 * parse_start reads a Windows prefix and whether a separator root follows it, and components,
 * is_absolute and join are built on that result. strip_base and canonical_within compare component
 * lists with same_component. simplify_verbatim drops a "\\?\" prefix only when each name would
 * pass plain Windows parsing unchanged. path_bytes and path_from_bytes convert between
 * std::filesystem::path and the byte text these functions take.
 */
#include "tools/path_syntax.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "support/utf8.hpp"

namespace zoravik::tools::path_syntax {
namespace {

// The cast keeps bytes above 0x7F from reaching std::isalpha as negative values, which it does not
// accept.
bool is_drive_letter(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

bool is_verbatim(PrefixKind kind) {
  return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc ||
         kind == PrefixKind::VerbatimDisk;
}

// Splits at the first separator: the text before it and the text after it.
std::pair<std::string_view, std::string_view> next_component(std::string_view path, bool verbatim) {
  // In verbatim mode only '\' splits, so '/' stays inside the name. With no separator the whole
  // text is the name and the rest is empty.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' || (!verbatim && path[i] == '/')) {
      return {path.substr(0, i), path.substr(i + 1)};
    }
  }
  return {path, std::string_view{}};
}

bool is_separator_for(char c, Style style, bool verbatim) {
  // A verbatim Windows path treats '/' as an ordinary character.
  if (style == Style::Windows && verbatim) return c == '\\';
  return is_separator(c, style);
}

// Each prefix except Disk carries a root of its own: "C:x" is drive-relative, while "\\srv\sh"
// names a root even with no separator after it.
bool has_implicit_root(PrefixKind kind) {
  return kind != PrefixKind::None && kind != PrefixKind::Disk;
}

struct Parsed {
  Prefix prefix;
  bool verbatim = false;
  bool physical_root = false;
  std::string_view rest;  // after the prefix
};

// POSIX never reads a prefix, so its length stays 0 and rest is the whole path. For example,
// "C:\x" gives Disk, length 2, rest "\x" and physical_root true.
Parsed parse_start(std::string_view path, Style style) {
  Parsed parsed;
  if (style == Style::Windows) parsed.prefix = parse_windows_prefix(path);
  parsed.verbatim = is_verbatim(parsed.prefix.kind);
  parsed.rest = path.substr(parsed.prefix.length);
  parsed.physical_root =
      !parsed.rest.empty() && is_separator_for(parsed.rest[0], style, parsed.verbatim);
  return parsed;
}

bool has_root(const Parsed& parsed) {
  return parsed.physical_root || has_implicit_root(parsed.prefix.kind);
}

char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// A four-byte UTF-8 sequence counts as two UTF-16 units. An invalid sequence yields SIZE_MAX, so
// every length limit compared against it fails.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::sequence_length(text, i);
    if (n == 0) return SIZE_MAX;
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

// The stem ends at the first '.' and loses trailing spaces, so "nul .txt" is checked as "NUL".
// "com1.log" matches, but "COM0" and "COMX" do not.
bool is_reserved_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() != 3 && stem.size() != 4) return false;
  std::string upper_stem;
  for (char c : stem) upper_stem.push_back(upper(c));
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), upper_stem) != kPlain.end()) return true;
  return upper_stem.size() == 4 &&
         (upper_stem.starts_with("COM") || upper_stem.starts_with("LPT")) && upper_stem[3] >= '1' &&
         upper_stem[3] <= '9';
}

// A name that a plain (non-verbatim) Windows path can carry unchanged.
bool is_plain_name(std::string_view name) {
  // A name is refused for any of these bytes, a control byte below 0x20, a trailing '.' or space,
  // a reserved device name, or more than 255 UTF-16 units.
  static constexpr std::string_view kForbidden = "\"*/:<>?\\|";
  constexpr std::size_t kMaxNameUnits = 255;
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) {
      return false;
    }
  }
  return !is_reserved_device_name(name) && utf16_length(name) <= kMaxNameUnits;
}

}  // namespace

bool is_separator(char c, Style style) {
  return c == '/' || (style == Style::Windows && c == '\\');
}

Prefix parse_windows_prefix(std::string_view path) {
  // Only the first eight bytes have '/' turned to '\', which covers "\\?\UNC\". Names after that
  // are read from the untouched path, under the verbatim rule where one applies.
  constexpr std::size_t kNormalizedBytes = 8;
  std::string head(path.substr(0, std::min(path.size(), kNormalizedBytes)));
  std::replace(head.begin(), head.end(), '/', '\\');
  const std::string_view h(head);

  Prefix prefix;
  if (h.starts_with("\\\\?\\")) {
    if (h.starts_with("\\\\?\\UNC\\")) {
      const auto [server, after_server] = next_component(path.substr(8), true);
      const auto [share, unused] = next_component(after_server, true);
      prefix.kind = PrefixKind::VerbatimUnc;
      prefix.first = server;
      prefix.second = share;
      // The share and its separator count only when a share exists. "\\?\UNC\srv\sh\x" gives
      // 8+3+1+2 = 14, leaving "\x".
      prefix.length = 8 + server.size() + (share.empty() ? 0 : 1 + share.size());
      return prefix;
    }
    const std::string_view rest = path.substr(4);
    // "C:" must end the path or be followed by '\'. Otherwise "\\?\C:x" is read as Verbatim with
    // the name "C:x".
    if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == ':' &&
        (rest.size() == 2 || rest[2] == '\\')) {
      prefix.kind = PrefixKind::VerbatimDisk;
      prefix.first = rest.substr(0, 1);
      prefix.length = 6;
      return prefix;
    }
    const auto [name, unused] = next_component(rest, true);
    prefix.kind = PrefixKind::Verbatim;
    prefix.first = name;
    prefix.length = 4 + name.size();
    return prefix;
  }
  if (h.starts_with("\\\\.\\")) {
    const auto [name, unused] = next_component(path.substr(4), false);
    prefix.kind = PrefixKind::DeviceNs;
    prefix.first = name;
    prefix.length = 4 + name.size();
    return prefix;
  }
  if (h.starts_with("\\\\")) {
    const auto [server, after_server] = next_component(path.substr(2), false);
    const auto [share, unused] = next_component(after_server, false);
    // A "\\" start without both a server and a share, such as "\\srv", yields kind None with
    // length 0.
    if (server.empty() || share.empty()) return prefix;
    prefix.kind = PrefixKind::Unc;
    prefix.first = server;
    prefix.second = share;
    prefix.length = 2 + server.size() + 1 + share.size();
    return prefix;
  }
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') {
    prefix.kind = PrefixKind::Disk;
    prefix.first = path.substr(0, 1);
    prefix.length = 2;
  }
  return prefix;
}

bool same_component(const Component& a, const Component& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ComponentKind::Normal:
      return a.text == b.text;
    case ComponentKind::Prefix:
      if (a.prefix.kind != b.prefix.kind) return false;
      // Drive letters compare without regard to case. Other prefixes compare first and second byte
      // for byte, and RootDir, CurDir and ParentDir are equal whenever their kinds match.
      if (a.prefix.kind == PrefixKind::Disk || a.prefix.kind == PrefixKind::VerbatimDisk) {
        return upper(a.prefix.first[0]) == upper(b.prefix.first[0]);
      }
      return a.prefix.first == b.prefix.first && a.prefix.second == b.prefix.second;
    default:
      return true;
  }
}

// The returned texts are views into `path`, which must outlive them. For example, Windows
// "C:\a\.\b" gives Prefix "C:", RootDir, "a" and "b".
std::vector<Component> components(std::string_view path, Style style) {
  const Parsed parsed = parse_start(path, style);
  std::vector<Component> out;
  std::string_view rest = parsed.rest;
  if (parsed.prefix.kind != PrefixKind::None) {
    out.push_back({ComponentKind::Prefix, path.substr(0, parsed.prefix.length), parsed.prefix});
  }
  if (parsed.physical_root) {
    out.push_back({ComponentKind::RootDir, rest.substr(0, 1), {}});
    rest.remove_prefix(1);
  } else if (has_implicit_root(parsed.prefix.kind)) {
    // A plain prefix gets a synthetic "\" root, so "\\srv\sh" and "\\srv\sh\" yield the same
    // components. A verbatim prefix without a separator gets no root.
    if (!parsed.verbatim) out.push_back({ComponentKind::RootDir, "\\", {}});
  } else if (!rest.empty() && rest[0] == '.' &&
             (rest.size() == 1 || is_separator_for(rest[1], style, parsed.verbatim))) {
    out.push_back({ComponentKind::CurDir, rest.substr(0, 1), {}});
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator_for(rest[end], style, parsed.verbatim)) ++end;
    const std::string_view name = rest.substr(0, end);
    // The last name has no separator after it, and min keeps remove_prefix within the text.
    rest.remove_prefix(std::min(rest.size(), end + 1));
    if (name.empty()) continue;
    if (name == ".") {
      if (parsed.verbatim) out.push_back({ComponentKind::CurDir, name, {}});
    } else if (name == "..") {
      out.push_back({ComponentKind::ParentDir, name, {}});
    } else {
      out.push_back({ComponentKind::Normal, name, {}});
    }
  }
  return out;
}

bool is_absolute(std::string_view path, Style style) {
  // On Windows both parts are needed: "\x" has a root but no prefix, and "C:x" has a prefix but no
  // root, so neither is absolute.
  if (style == Style::Posix) return !path.empty() && path[0] == '/';
  const Parsed parsed = parse_start(path, style);
  return parsed.prefix.kind != PrefixKind::None && has_root(parsed);
}

bool has_drive_like_start(std::string_view path) {
  return path.size() >= 2 && (path[1] == ':' || (path[0] == '\\' && path[1] == '\\') ||
                              (path[0] == '/' && path[1] == '/'));
}

std::string join(std::string_view base, std::string_view path, Style style) {
  if (style == Style::Posix) {
    if (!path.empty() && path[0] == '/') return std::string(path);
    std::string out(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(path);
    return out;
  }

  const Parsed base_start = parse_start(base, style);
  const Parsed path_start = parse_start(path, style);
  bool need_separator = !base.empty() && !is_separator(base.back(), style);
  if (base_start.prefix.kind == PrefixKind::Disk && base_start.prefix.length == base.size()) {
    need_separator = false;  // "C:" + "x" is the drive-relative "C:x"
  }
  // Any prefix, even the drive-relative "D:x", replaces the base entirely.
  if (is_absolute(path, style) || path_start.prefix.kind != PrefixKind::None) {
    return std::string(path);
  }
  if (base_start.verbatim && !path.empty()) {
    // A verbatim path takes no '/' and no "." or "..": rebuild it from components.
    std::vector<Component> parts = components(base, style);
    for (const Component& part : components(path, style)) {
      switch (part.kind) {
        case ComponentKind::RootDir:
          // A root in the joined path keeps only the base's first component (its prefix) before
          // the new root.
          parts.resize(std::min<std::size_t>(parts.size(), 1));
          parts.push_back(part);
          break;
        case ComponentKind::CurDir:
          break;
        case ComponentKind::ParentDir:
          // ".." removes only a Normal name, so it never climbs above the prefix or the root.
          if (!parts.empty() && parts.back().kind == ComponentKind::Normal) parts.pop_back();
          break;
        default:
          parts.push_back(part);
      }
    }
    std::string out;
    bool separator_due = false;
    for (const Component& part : parts) {
      if (separator_due && part.kind != ComponentKind::RootDir) out.push_back('\\');
      out.append(part.kind == ComponentKind::RootDir ? std::string_view("\\") : part.text);
      // A root already is "\", so no separator follows it. For example, "\\?\C:\a" joined with
      // "b\..\c" gives "\\?\C:\a\c".
      separator_due = part.kind == ComponentKind::Prefix
                          ? part.prefix.kind != PrefixKind::Disk && part.prefix.length > 0
                          : part.kind != ComponentKind::RootDir;
    }
    return out;
  }
  std::string out(base);
  // A path that starts with a separator keeps only the base's prefix: "C:\a" joined with "\b"
  // gives "C:\b".
  if (path_start.physical_root) {
    out.resize(base_start.prefix.length);
  } else if (need_separator) {
    out.push_back('\\');
  }
  out.append(path);
  return out;
}

std::string simplify_verbatim(std::string_view path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  constexpr std::size_t kMaxPathUnits = 260;
  if (!path.starts_with(kVerbatim)) return std::string(path);
  const std::string_view plain = path.substr(kVerbatim.size());
  // Only the "\\?\X:\" form is simplified. The 260-unit limit applies to the whole path, prefix
  // included.
  if (plain.size() < 3 || !is_drive_letter(plain[0]) || plain[1] != ':' || plain[2] != '\\') {
    return std::string(path);
  }
  if (utf16_length(path) > kMaxPathUnits) return std::string(path);
  std::string_view names = plain.substr(3);
  // An empty name from a doubled '\' fails is_plain_name and keeps the path unchanged. A single
  // trailing '\' ends the loop instead.
  while (!names.empty()) {
    const auto [name, rest] = next_component(names, true);
    if (!is_plain_name(name)) return std::string(path);
    names = rest;
  }
  return std::string(plain);
}

// On POSIX the boundary check rejects "/work2" against "/work". A base ending in '/', such as "/",
// contains every path that starts with it. Windows goes through strip_base so that drive letters
// compare without regard to case.
bool canonical_within(std::string_view base, std::string_view path, Style style) {
  if (style != Style::Posix) return strip_base(base, path, style).has_value();
  if (!path.starts_with(base)) return false;
  return path.size() == base.size() || base.ends_with('/') || path[base.size()] == '/';
}

std::optional<std::vector<Component>> strip_base(std::string_view base, std::string_view path,
                                                 Style style) {
  const std::vector<Component> base_parts = components(base, style);
  std::vector<Component> path_parts = components(path, style);
  // A path with fewer components cannot begin with all of the base's components. When the path
  // equals the base, the result is an empty vector, not nullopt.
  if (path_parts.size() < base_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (!same_component(base_parts[i], path_parts[i])) return std::nullopt;
  }
  path_parts.erase(path_parts.begin(),
                   path_parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()));
  return path_parts;
}

// On Windows the path is converted to UTF-8. Elsewhere the native bytes are returned as they are.
std::string path_bytes(const std::filesystem::path& path) {
#if defined(_WIN32)
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.native();
#endif
}

std::filesystem::path path_from_bytes(std::string_view bytes) {
#if defined(_WIN32)
  return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
#else
  return std::filesystem::path(std::string(bytes));
#endif
}

std::string join_with_slashes(const std::vector<Component>& parts) {
  std::string out;
  for (const Component& part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part.text);
  }
  return out;
}

}  // namespace zoravik::tools::path_syntax
