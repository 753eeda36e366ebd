/*
 * Lists the files outside the search root that rg may read, so a confinement can grant them. These
 * are the ignore files of every folder above the root, the rg configuration handed in, git's user
 * configuration files and one global exclude file. The exclude file comes from core.excludesFile
 * in those configurations, else git's default ignore file under its configuration folder. Only the
 * git configurations are opened here, and the listed paths are not checked for existence.
 */
#include "tools/rg_search_reads.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "support/utf8.hpp"

namespace zoravik::tools {
namespace {

// The files rg looks for in every folder from the root up to "/".
constexpr std::array<std::string_view, 4> kIgnoreFiles = {".rgignore", ".ignore", ".gitignore",
                                                          ".git/info/exclude"};

std::optional<std::filesystem::path> env_path(const char* name) {
  auto value = platform::env_var(name);
  // An empty value counts as unset, so HOME="" gives no home-based paths.
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters are folded, so "excludesFile" matches while the bytes of other characters
    // stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of core.excludesFile in a git configuration file, read as rg reads it: a line
// "excludesfile = <path>" in any section, "~/" standing for the home folder.
std::optional<std::filesystem::path> excludes_file_in(
    const std::filesystem::path& config, const std::optional<std::filesystem::path>& home) {
  auto handle = platform::open_directory(config.parent_path());
  // A missing or unreadable configuration yields no value, and the caller falls back to git's
  // default ignore file.
  if (!handle) return std::nullopt;
  const std::string name = config.filename().native();
  platform::FileHandle file = platform::open_regular_file_at(handle->get(), name.c_str());
  if (!file.valid()) return std::nullopt;
  auto text = platform::read_whole_file(file);
  if (!text) return std::nullopt;
  std::optional<std::filesystem::path> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // min covers a last line without a newline, where line.size() + 1 would run past the end.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Section headers have no '=' and are skipped, so the key counts in any section.
    if (utf8::trim(lower_ascii(line.substr(0, equals))) != "excludesfile") continue;
    std::string value(utf8::trim(line.substr(equals + 1)));
    // One pair of surrounding quotes is stripped; escapes inside are kept as written.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Without a home, "~/x" falls to the branch below and is kept literally.
    if (value.starts_with("~/") && home) {
      found = *home / value.substr(2);
    } else if (!value.empty()) {
      // Each later line overwrites found, so the last non-empty excludesfile wins.
      found = std::filesystem::path(value);
    }
  }
  return found;
}

}  // namespace

std::vector<std::filesystem::path> rg_reads_beyond_root(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& config) {
  std::vector<std::filesystem::path> files;
  // Example: root "/a/b" adds the files of "/a", then of "/"; the root's own files lie inside it.
  for (std::filesystem::path folder = root; folder.has_relative_path();) {
    folder = folder.parent_path();
    for (const auto name : kIgnoreFiles) files.push_back(folder / name);
  }
  if (config) files.push_back(*config);
  const auto home = env_path("HOME");
  std::optional<std::filesystem::path> git_home;
  // A non-empty XDG_CONFIG_HOME wins over HOME; for example "/x" gives "/x/git/config" and
  // "/x/git/ignore".
  if (auto xdg = env_path("XDG_CONFIG_HOME")) {
    git_home = *xdg / "git";
  } else if (home) {
    git_home = *home / ".config" / "git";
  }
  std::vector<std::filesystem::path> git_configs;
  if (home) git_configs.push_back(*home / ".gitconfig");
  if (git_home) git_configs.push_back(*git_home / "config");
  files.insert(files.end(), git_configs.begin(), git_configs.end());
  std::optional<std::filesystem::path> excludes;
  // ~/.gitconfig is read first, so a value in the XDG configuration overrides it.
  for (const auto& config : git_configs) {
    if (auto named = excludes_file_in(config, home)) excludes = named;
  }
  if (excludes) {
    files.push_back(*excludes);
  } else if (git_home) {
    files.push_back(*git_home / "ignore");
  }
  return files;
}

}  // namespace zoravik::tools
