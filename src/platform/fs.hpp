#pragma once
// File-system primitives for the path guard and the file tools. POSIX implementation in
// fs_posix.cpp; a Windows one goes beside it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <utility>

#include "platform/file_handle.hpp"
#include "support/expected.hpp"

namespace zoravik::platform {

// Paths holding a NUL byte never reach the system: the system would read them cut short at the
// NUL, which names another file. Every function here refuses them (EINVAL, or false).

// The absolute path with every link resolved; fails when any part of it is missing.
Expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path);

// A canonicalization failure that only says there is nothing under that name (a missing part, a
// part that is not a folder, a name holding a NUL byte). Any other failure (a name too long, a
// loop of links, no permission) leaves the real location unknown.
bool is_absent(const std::error_code& error);

// What an open asks for.
enum class OpenIntent : std::uint8_t {
  Read,       // any object, opened for reading without waiting (a FIFO or a device answers at once)
  Directory,  // a folder, to list
  Lookup,     // a folder only to open things beneath (no read permission needed)
  Inspect,    // any object, held without being opened (O_PATH): judged before anything reads it
};

// Opens a folder by a canonical path (absolute, no link in it). A link met on the way means the
// path changed since it was canonicalized: the open fails (ELOOP) instead of following it.
Expected<FileHandle, std::error_code> open_canonical_directory(const std::filesystem::path& path,
                                                               OpenIntent intent);

// Opens `relative` ('/'-separated names, no "..", empty for the folder itself) beneath the folder
// `base`, following no link at all: a link on the way fails with ELOOP, a way out of `base` with
// EXDEV. Uses openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS) where the
// kernel has it, else walks the names one by one with O_NOFOLLOW.
Expected<FileHandle, std::error_code> open_beneath(const FileHandle& base,
                                                   std::string_view relative, OpenIntent intent);
// The fallback of open_beneath for kernels without openat2; exposed for its tests.
Expected<FileHandle, std::error_code> open_beneath_by_names(const FileHandle& base,
                                                            std::string_view relative,
                                                            OpenIntent intent);

// Opens the entry `name` of the open folder `dir` for reading when it is a regular file (not a
// link, never waiting on a FIFO); an invalid handle otherwise. `open_error`, when given, receives
// the open's own failure (none when the entry was opened but is no regular file).
FileHandle open_regular_file_at(int dir, const char* name, std::error_code* open_error = nullptr);

// The object behind a descriptor is a regular file.
bool is_regular_file(const FileHandle& file);

// The whole content of an open file: one buffer of the file's size, grown only if it grows.
Expected<std::string, std::error_code> read_whole_file(const FileHandle& file);

// At most `limit` bytes from the start of an open file, in one buffer of that size: a file that
// grows meanwhile is read no further than `limit`, one that shrinks to its end.
Expected<std::string, std::error_code> read_at_most(const FileHandle& file, std::uint64_t limit);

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

// Opens a folder by path (links followed), for list_directory and real_location.
Expected<FileHandle, std::error_code> open_directory(const std::filesystem::path& path);

// Every entry of an open folder.
Expected<DirectoryListing, std::error_code> list_directory(FileHandle dir);

// Where an open folder (or any open object) really lies (its canonical path), asked of the
// descriptor itself so the answer is about the object that is used, whatever happens to the path
// it was opened by.
// `opened_as` is that path: used, with an identity check, where the system cannot tell.
Expected<std::filesystem::path, std::error_code> real_location(
    const FileHandle& dir, const std::filesystem::path& opened_as);
// The same as the system's bytes, for callers that only compare it (a deep path costs nothing to
// split into names).
Expected<std::string, std::error_code> real_location_text(const FileHandle& dir,
                                                          const std::string& opened_as);

// ---- Objects judged through their descriptors ----------------------------------------------

enum class ObjectKind : std::uint8_t { RegularFile, Directory, Other };
struct ObjectInfo {
  FileId id;
  ObjectKind kind = ObjectKind::Other;
  std::uint64_t size = 0;
};
// What the object behind a descriptor is (a descriptor never holds a link: links were followed,
// or refused, when it was opened).
Expected<ObjectInfo, std::error_code> describe(const FileHandle& object);

// The identity of the entry `name` of the open folder `dir` itself: a link is not followed, so a
// link's own identity comes back, never its target's.
Expected<FileId, std::error_code> entry_id(const FileHandle& dir, const std::string& name);

// The identity of the object a path names now, links followed.
Expected<FileId, std::error_code> path_id(const std::filesystem::path& path);

// Opens the object held by `object` (typically an Inspect descriptor of a regular file) for
// reading through the descriptor itself, never through a name: what is read is what was judged.
Expected<FileHandle, std::error_code> reopen_for_reading(const FileHandle& object);

// Holds the object at `path` without opening it (links followed).
Expected<FileHandle, std::error_code> open_object(const std::filesystem::path& path);

// Holds the entry `name` of the open folder `dir` without opening it, links followed (a walk that
// follows links as the user's own tools do). `name` is one name, or "." or "..".
Expected<FileHandle, std::error_code> open_entry(const FileHandle& dir, const std::string& name);

// Something exists under `name` in the open folder `dir`: a file, a folder, or a link even when it
// dangles.
bool entry_exists(const FileHandle& dir, const std::string& name);

// Opens the folder held by `dir` (any descriptor of it) for listing: the same folder, not a name.
Expected<FileHandle, std::error_code> open_for_listing(const FileHandle& dir);

}  // namespace zoravik::platform
