#pragma once
// File-system primitives for the path guard and the file tools. POSIX implementation in
// fs_posix.cpp; a Windows one goes beside it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/expected.hpp"

namespace zoravik::platform {

// The absolute path with every link resolved; fails when any part of it is missing.
Expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path);

// The whole content of a file.
Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// A regular file, links followed.
bool is_regular_file(const std::filesystem::path& path);

// A directory, links followed.
bool is_directory(const std::filesystem::path& path);

// Something exists under this name: a file, a directory, or a link even when it dangles.
bool exists_or_dangles(const std::filesystem::path& path);

// Identity of a file system object (device and inode here).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

enum class EntryKind : std::uint8_t {
  Directory,  // a directory itself (not a link to one)
  Other,      // a file or anything else that is neither a directory nor a link
  Unknown,    // a link, or the system did not say: ask is_directory
};

struct DirectoryEntry {
  std::filesystem::path::string_type name;
  EntryKind kind;
};

struct DirectoryListing {
  FileId id;                            // of the directory that was read
  std::vector<DirectoryEntry> entries;  // without "." and "..", in the system's order
};

// Every entry of a directory (links to it followed).
Expected<DirectoryListing, std::error_code> read_directory(const std::filesystem::path& path);

// What the first read of a folder's listing yields.
enum class FirstEntry : std::uint8_t {
  Unlistable,  // missing, not a folder, or not readable
  Empty,
  Entry,
  ReadError,  // the folder was opened, but reading its first entry failed
};
FirstEntry first_entry(const std::filesystem::path& folder);

// Writes `content` as a new file `temporary` (which must not exist), flushes it to the disk and
// renames it over `file`, so that `file` always holds a whole content, old or new, even after a
// crash. The temporary file is removed again on any failure.
Expected<void, std::error_code> write_and_replace(const std::filesystem::path& temporary,
                                                  const std::filesystem::path& file,
                                                  std::string_view content);

}  // namespace zoravik::platform
