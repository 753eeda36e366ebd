#pragma once
// The configuration home and its two small files: the main window's size and the close
// behaviour. Every function here swallows its failures and leaves the defaults in force.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell_api/shell_api.hpp"
#include "support/expected.hpp"

namespace zoravik::app {

// Smallest width or height that is saved or restored; largest that is restored.
inline constexpr std::uint32_t MIN_WINDOW_SIDE = 200;
inline constexpr std::uint32_t MAX_RESTORED_WINDOW_SIDE = 8000;

inline constexpr const char* kPortableHomeVar = "ZORAVIK_PORTABLE_HOME";
inline constexpr const char* kAppDataHomeVar = "ZORAVIK_APPDATA_HOME";
inline constexpr std::string_view kWindowStateFile = "window-state.json";
inline constexpr std::string_view kCloseBehaviorFile = "close_behavior.txt";
// Both files hold a few dozen bytes; a larger one is not ours and reads as unreadable.
inline constexpr std::size_t kMaxPersistedFileBytes = 64 * 1024;

// The per-user home: the roaming application-data folder joined with "Zoravik"; nullopt when
// that folder is unavailable.
std::optional<std::filesystem::path> per_user_config_home();

// ZORAVIK_PORTABLE_HOME, else ZORAVIK_APPDATA_HOME (values that are not UTF-8 count as unset;
// an empty value is taken as it is), else the per-user home after the legacy migration, else ".".
// Creates nothing.
std::filesystem::path config_home_dir();

// Moves the legacy folder ("Tessolin" in the roaming folder) into a missing or empty new home:
// by rename, else by copy and removal. A failed copy or removal is logged and left as it is.
void migrate_legacy_config_dir(const std::filesystem::path& new_home);

// Copies a folder tree (links to folders count as folders) or a single file, replacing files
// of the same name; stops at the first error, whose text it returns.
Status copy_dir_recursive(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

// The four-line JSON text of window-state.json, without a final line end.
std::string window_state_json(shell::PhysicalSize size);
// The size stored in a window-state.json text, when both sides are plain non-negative integers
// within MIN_WINDOW_SIDE..=MAX_RESTORED_WINDOW_SIDE.
std::optional<shell::PhysicalSize> parse_window_state(std::string_view text);

// Saves the window's inner size (physical pixels) unless a side is below MIN_WINDOW_SIDE. Safe
// to call from several threads at once: the file is replaced whole, never interleaved.
void save_window_size(shell::Window& window);
// Sets the window's inner size from window-state.json when it holds a valid size.
void restore_window_size(shell::Window& window);

// "tray" or "close" from close_behavior.txt (trimmed of Unicode white space); "tray" otherwise.
std::string load_close_behavior();
// Removes the temporary files that an interrupted save of window-state.json or
// close_behavior.txt left in the home (named like ".window-state.json.<16 hex digits>.tmp").
void remove_leftover_temporary_files(const std::filesystem::path& home);

// Writes the value and one LF as the whole of close_behavior.txt, creating the home first.
Status write_close_behavior(std::string_view value);

}  // namespace zoravik::app
