#pragma once
// Folder streams and descriptor-relative opens for walks that hold folders open (the built-in
// search). POSIX implementation in dir_posix.cpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/file_handle.hpp"
#include "platform/fs.hpp"
#include "support/expected.hpp"

namespace zoravik::platform {

// Stands for the working folder where a folder descriptor is expected: a path given as the
// name is then opened as it is.
inline constexpr int kWorkingFolder = -100;

// What a folder's listing says an entry is, without a further look.
enum class ListedKind : std::uint8_t { Directory, Regular, Other, Unknown };

struct ListedEntry {
  const char* name;  // valid until the next call on the stream
  ListedKind kind;
};

// An open folder being listed. Owns its descriptor.
class DirectoryStream {
 public:
  DirectoryStream();
  DirectoryStream(DirectoryStream&&) noexcept;
  DirectoryStream& operator=(DirectoryStream&&) noexcept;
  ~DirectoryStream();

  // Takes the folder's descriptor; fails when it cannot be listed.
  static Expected<DirectoryStream, std::error_code> open(FileHandle dir);

  bool valid() const;
  int fd() const;
  // The next entry (also "." and ".."), nullopt at the end, or the error that ended the listing.
  Expected<std::optional<ListedEntry>, std::error_code> next();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The identity of the object behind a descriptor.
Expected<FileId, std::error_code> file_id(int fd);

// What the entry `name` of the folder `dir` is, links not followed (a link is Other).
Expected<ListedKind, std::error_code> kind_at(int dir, const char* name);

// What `path` names, links followed.
Expected<ListedKind, std::error_code> kind_of(const std::filesystem::path& path);

// The folder entry `name` of `dir`, opened for listing without following a link.
Expected<FileHandle, std::error_code> open_directory_at(int dir, const char* name);

// The folder above `dir` (its ".."), opened for listing.
Expected<FileHandle, std::error_code> open_parent_directory(int dir);

// One read of up to `size` bytes (0 at the end of the file); an interrupted read is retried.
Expected<std::size_t, std::error_code> read_some(const FileHandle& file, char* out,
                                                 std::size_t size);

}  // namespace zoravik::platform
