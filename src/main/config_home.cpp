#include "main/config_home.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

#include "json/found_kind.hpp"
#include "logging/log.hpp"
#include "main/shared_states.hpp"
#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "platform/small_file.hpp"
#include "support/utf8.hpp"

namespace zoravik::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAppFolderName = "Zoravik";
constexpr std::string_view kLegacyFolderName = "Tessolin";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr auto kMigrating = "migrating legacy config dir {} to {}";
constexpr auto kMigrationFailed = "config dir migration failed: {}";
constexpr auto kSavedSize = "Saved window size: {}x{}";
constexpr auto kRestoredSize = "Restored window size: {}x{}";

std::string error_text(const std::error_code& ec) {
  return platform::os_error_text(ec);
}

// A persisted file as text: only a regular file of at most kMaxPersistedFileBytes is read, so a
// FIFO, a device or a huge file under the name never holds the start; those read as missing.
std::optional<std::string> read_persisted_file(const fs::path& file) {
  auto content = platform::read_small_regular_file(file, kMaxPersistedFileBytes);
  if (!content) return std::nullopt;
  return std::move(*content);
}

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryTagDigits = 16;

// A name for a temporary file beside `file` that no other writer picks: a dot, the file's
// name, a dot, 16 hexadecimal digits and ".tmp".
fs::path temporary_sibling(const fs::path& file) {
  std::random_device random;
  const auto tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  return file.parent_path() / fmt::format(".{}.{:0{}x}{}", platform::path_text(file.filename()),
                                          tag, kTemporaryTagDigits, kTemporarySuffix);
}

// True for a name that temporary_sibling gives for `file_name`.
bool is_temporary_name(std::string_view name, std::string_view file_name) {
  const std::string prefix = fmt::format(".{}.", file_name);
  if (name.size() != prefix.size() + kTemporaryTagDigits + kTemporarySuffix.size() ||
      !name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  const std::string_view tag = name.substr(prefix.size(), kTemporaryTagDigits);
  return std::all_of(tag.begin(), tag.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Writes the whole content to a temporary file in the same folder, flushed to the disk, then
// renames it over the target, so concurrent writers never leave a mixture (the last rename wins
// with a whole file) and a crash leaves the old file or the new one.
Status write_file_atomically(const fs::path& file, std::string_view content) {
  if (auto written = platform::write_and_replace(temporary_sibling(file), file, content);
      !written) {
    return unexpected(error_text(written.error()));
  }
  return {};
}

// True when the folder exists, can be listed and yields a first item: an entry, or an error
// while reading one (what cannot be read may hold the user's files).
bool folder_in_use(const fs::path& folder) {
  const platform::FirstEntry first = platform::first_entry(folder);
  return first == platform::FirstEntry::Entry || first == platform::FirstEntry::ReadError;
}

}  // namespace

std::optional<fs::path> per_user_config_home() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / kAppFolderName;
}

fs::path config_home_dir() {
  for (const char* variable : {kPortableHomeVar, kAppDataHomeVar}) {
    if (auto value = platform::env_var(variable)) return fs::path(*value);
  }
  if (auto home = per_user_config_home()) {
    migrate_legacy_config_dir(*home);
    return *home;
  }
  return fs::path(".");
}

void migrate_legacy_config_dir(const fs::path& new_home) {
  if (folder_in_use(new_home)) return;
  const auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return;
  const fs::path legacy = *roaming / kLegacyFolderName;
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return;

  log::info(log::target::kApp, kMigrating, json::quoted_for_message(platform::path_text(legacy)),
            json::quoted_for_message(platform::path_text(new_home)));
  fs::rename(legacy, new_home, ec);
  if (!ec) return;

  Status moved = copy_dir_recursive(legacy, new_home);
  if (moved) {
    fs::remove_all(legacy, ec);
    if (ec) moved = unexpected(error_text(ec));
  }
  if (!moved) log::warn(log::target::kApp, kMigrationFailed, moved.error());
}

Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return unexpected(error_text(ec));
    return {};
  }
  fs::create_directories(destination, ec);
  if (ec) return unexpected(error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return unexpected(error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (auto copied = copy_dir_recursive(entry, destination / entry.filename()); !copied) {
      return copied;
    }
  }
  if (ec) return unexpected(error_text(ec));
  return {};
}

std::string window_state_json(shell::PhysicalSize size) {
  // Sorted keys, two-space indentation, no final line end.
  return fmt::format("{{\n  \"height\": {},\n  \"width\": {}\n}}", size.height, size.width);
}

std::optional<shell::PhysicalSize> parse_window_state(std::string_view text) {
  // The JSON reader skips a byte-order mark, but a file starting with one is not JSON.
  if (text.starts_with(kByteOrderMark)) return std::nullopt;
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  // Only integers written without sign, fraction or exponent count.
  const auto side = [&](const char* key) -> std::optional<std::uint32_t> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto n = it->get<std::uint64_t>();
    if (n < MIN_WINDOW_SIDE || n > MAX_RESTORED_WINDOW_SIDE) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  };
  const auto width = side("width");
  const auto height = side("height");
  if (!width || !height) return std::nullopt;
  return shell::PhysicalSize{*width, *height};
}

void save_window_size(shell::Window& window) {
  const auto size = window.inner_size();
  if (!size) return;
  if (size->width < MIN_WINDOW_SIDE || size->height < MIN_WINDOW_SIDE) return;
  const fs::path home = config_home_dir();
  std::error_code ignored;
  fs::create_directories(home, ignored);
  if (!write_file_atomically(home / kWindowStateFile, window_state_json(*size))) return;
  log::debug(log::target::kApp, kSavedSize, size->width, size->height);
}

void restore_window_size(shell::Window& window) {
  const auto text = read_persisted_file(config_home_dir() / kWindowStateFile);
  if (!text || !utf8::is_valid(*text)) return;
  const auto size = parse_window_state(*text);
  if (!size) return;
  if (!window.set_inner_size(*size)) return;
  log::info(log::target::kApp, kRestoredSize, size->width, size->height);
}

std::string load_close_behavior() {
  const auto text = read_persisted_file(config_home_dir() / kCloseBehaviorFile);
  if (!text || !utf8::is_valid(*text)) return std::string(kCloseBehaviorTray);
  const std::string_view value = utf8::trim(*text);
  if (value == kCloseBehaviorTray || value == kCloseBehaviorClose) return std::string(value);
  return std::string(kCloseBehaviorTray);
}

void remove_leftover_temporary_files(const fs::path& home) {
  std::error_code ec;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_text(it->path().filename());
    const bool ours =
        is_temporary_name(name, kWindowStateFile) || is_temporary_name(name, kCloseBehaviorFile);
    std::error_code ignored;
    if (ours && !fs::is_directory(it->symlink_status(ignored))) fs::remove(it->path(), ignored);
  }
}

Status write_close_behavior(std::string_view value) {
  const fs::path file = config_home_dir() / kCloseBehaviorFile;
  std::error_code ignored;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ignored);
  return write_file_atomically(file, std::string(value) + "\n");
}

}  // namespace zoravik::app
