/*
 * Computes how many more bytes this process may take: MemAvailable from meminfo, lowered by every
 * memory cgroup limit that can be read. find_groups matches each memory membership in
 * proc/self/cgroup to the mountinfo mount that shows its hierarchy, giving the group's folder and
 * the mount's top. memory_room_bytes_under walks from that folder up to the top, and group_room
 * turns each level's limit, use and inactive file cache into the room left there. Every path is
 * joined under system_root, and unreadable cgroup files only drop that group or level from the
 * minimum.
 */
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_handle.hpp"
#include "platform/fs.hpp"
#include "platform/memory_room.hpp"

namespace zoravik::platform {
namespace {

namespace fs = std::filesystem;

// A v1 group without a limit reports one near 2^63.
constexpr std::uint64_t kNoLimitFrom = std::uint64_t{1} << 62;

Expected<std::string, std::error_code> read_text(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return unexpected(std::error_code(errno, std::system_category()));
  return read_whole_file(file);
}

// Trailing newlines and spaces are trimmed, but from_chars must then consume all the text:
// "4096\n" gives 4096, while "max" or a leading space gives nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The number after "<key> " on a line of a "key value" file (meminfo, memory.stat).
std::optional<std::uint64_t> keyed_value(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The key must be followed by a space or a colon, so a longer key that merely starts with it
    // does not match; the first matching line wins.
    if (!line.starts_with(key) || line.size() == key.size()) continue;
    line.remove_prefix(key.size());
    if (line.front() != ' ' && line.front() != ':') continue;
    line.remove_prefix(1);
    while (line.starts_with(' ')) line.remove_prefix(1);
    // A " kB" suffix is scaled to bytes: "MemAvailable:   123456 kB" gives 123456 * 1024 =
    // 126418944.
    if (line.ends_with(" kB")) {
      const auto kib = parse_number(line.substr(0, line.size() - 3));
      return kib ? std::optional(*kib * 1024) : std::nullopt;
    }
    return parse_number(line);
  }
  return std::nullopt;
}

// Empty parts are kept, so text ending in the separator yields a final empty part and "a,,b"
// yields three parts; callers skip such lines by their field counts.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

// Only exact items match: "cpu,memory" has memory, "memory_x" does not.
bool has_item(std::string_view list, std::string_view item) {
  const auto items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// mountinfo writes a space, tab, newline and backslash in a path as a three-digit octal escape.
std::string unescape_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded only when three octal digits follow: "/my\040dir" becomes "/my dir" (4
    // * 8 = 32, a space); any other backslash is kept as it is.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The two ways a memory cgroup shows its limit and its use.
struct Hierarchy {
  std::string_view limit_file;
  std::string_view usage_file;
  std::string_view inactive_cache_key;  // in memory.stat
};
constexpr Hierarchy kV2{"memory.max", "memory.current", "inactive_file"};
constexpr Hierarchy kV1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

struct GroupFolders {
  fs::path own;  // the process's group
  fs::path top;  // the highest group visible (the mount point)
  const Hierarchy* kind;
};

// Where this process's memory groups lie: its group path in each hierarchy (proc/self/cgroup)
// placed under the mount that shows that hierarchy (proc/self/mountinfo).
std::vector<GroupFolders> find_groups(const fs::path& system_root) {
  std::vector<GroupFolders> found;
  const auto memberships = read_text(system_root / "proc/self/cgroup");
  const auto mounts = read_text(system_root / "proc/self/mountinfo");
  if (!memberships || !mounts) return found;
  for (const std::string_view line : split(*memberships, '\n')) {
    const auto fields = split(line, ':');
    if (fields.size() < 3) continue;
    // A cgroup line is "id:controllers:path"; v2 shows as id 0 with no controllers, and a v1 line
    // counts only when its controller list names memory.
    const bool v2 = fields[0] == "0" && fields[1].empty();
    if (!v2 && !has_item(fields[1], "memory")) continue;
    // The group path may itself hold ':'.
    const std::string_view group = line.substr(fields[0].size() + fields[1].size() + 2);
    for (const std::string_view mount : split(*mounts, '\n')) {
      const auto parts = split(mount, ' ');
      const auto dash = std::find(parts.begin(), parts.end(), "-");
      // Fields 3 and 4 are the mount's root within the hierarchy and its mount point; after the
      // lone "-" come the file system type, the source and the super options, where a v1 mount
      // lists its controllers.
      if (parts.size() < 5 || dash == parts.end() || parts.end() - dash < 4) continue;
      const std::string_view type = dash[1];
      if (v2 ? type != "cgroup2" : (type != "cgroup" || !has_item(dash[3], "memory"))) continue;
      const std::string mount_root = unescape_octal(parts[3]);
      // A group outside the mount's root gives a path starting with "..", and one with no common
      // base gives an empty path; neither is reachable through this mount.
      const fs::path relative = fs::path(std::string(group)).lexically_relative(mount_root);
      if (relative.empty() || relative.native().starts_with("..")) continue;
      const fs::path top =
          (system_root / fs::path(unescape_octal(parts[4])).relative_path()).lexically_normal();
      // Example: group "/user.slice/app", mount root "/" and mount point "/sys/fs/cgroup" give own
      // <root>/sys/fs/cgroup/user.slice/app and top <root>/sys/fs/cgroup; a relative "." means the
      // group is the mount's root itself.
      found.push_back(
          {relative == "." ? top : (top / relative).lexically_normal(), top, v2 ? &kV2 : &kV1});
      // Only the first mount that fits is used for each membership.
      break;
    }
  }
  return found;
}

// The room one group leaves, or nothing when it sets no limit (or shows none here).
std::optional<std::uint64_t> group_room(const fs::path& folder, const Hierarchy& kind) {
  const auto limit_text = read_text(folder / kind.limit_file);
  if (!limit_text) return std::nullopt;
  const auto limit = parse_number(*limit_text);  // "max": no limit
  // v2 writes "max", which fails to parse; v1 writes a huge number, so anything from 2^62 also
  // counts as no limit.
  if (!limit || *limit >= kNoLimitFrom) return std::nullopt;
  const auto usage_text = read_text(folder / kind.usage_file);
  const auto usage = usage_text ? parse_number(*usage_text) : std::nullopt;
  // A limit whose use cannot be read leaves no room that could be proven.
  if (!usage) return 0;
  std::uint64_t used = *usage;
  if (const auto stat = read_text(folder / "memory.stat")) {
    // The cache is subtracted no further than zero, and a missing memory.stat or key leaves the
    // use as read. Example: limit 512 MiB, use 400 MiB, inactive 100 MiB give 212 MiB of room.
    used -= std::min(used, keyed_value(*stat, kind.inactive_cache_key).value_or(0));
  }
  // A group already at or over its limit leaves 0.
  return *limit > used ? *limit - used : 0;
}

}  // namespace

Expected<std::uint64_t, std::error_code> memory_room_bytes_under(const fs::path& system_root) {
  const auto meminfo = read_text(system_root / "proc/meminfo");
  if (!meminfo) return unexpected(meminfo.error());
  const auto available = keyed_value(*meminfo, "MemAvailable");
  // A meminfo without MemAvailable gives not_supported rather than an estimate.
  if (!available) return unexpected(std::make_error_code(std::errc::not_supported));
  std::uint64_t room = *available;
  for (const GroupFolders& groups : find_groups(system_root)) {
    // Each level from the process's group up to and including the mount's top can set its own
    // limit, and the smallest room over all levels and groups wins; the parent_path test stops the
    // walk at a filesystem root.
    for (fs::path folder = groups.own;; folder = folder.parent_path()) {
      if (const auto left = group_room(folder, *groups.kind)) room = std::min(room, *left);
      if (folder == groups.top || folder == folder.parent_path()) break;
    }
  }
  return room;
}

Expected<std::uint64_t, std::error_code> memory_room_bytes() {
  // Joining "/" with each relative name gives the system's own paths, such as /proc/meminfo.
  return memory_room_bytes_under("/");
}

}  // namespace zoravik::platform
