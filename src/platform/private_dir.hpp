#pragma once
// A folder that only this user can reach, for rendezvous files such as the single-instance
// socket, and an exclusive lock on a file in it. POSIX implementation in private_dir_posix.cpp.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_handle.hpp"
#include "support/expected.hpp"

namespace zoravik::platform {

// An open folder owned by this user that nobody else may enter, list or write. Entries are
// reached through the open folder, so renaming or replacing its path later changes nothing.
class PrivateDir {
 public:
  // $XDG_RUNTIME_DIR when it is set to an absolute path; else `name`, a dash and the user id in
  // the temporary folder ($TMPDIR when absolute, else /tmp), created with mode 0700 when
  // missing. An error when the folder is not this user's own private folder (another user's,
  // a link, open to others): a name that someone else could have taken is never used.
  static Result<PrivateDir> for_user(std::string_view name);
  // Opens an existing folder with the same checks; links to it are followed.
  static Result<PrivateDir> open(const std::filesystem::path& path);

  // A path naming `entry` through the open folder (valid while this object lives).
  std::filesystem::path entry_path(std::string_view entry) const;
  // Removes `entry` unless it is a folder; a missing entry is fine.
  Status remove_entry(std::string_view entry) const;

  int descriptor() const { return fd_.get(); }

 private:
  explicit PrivateDir(FileHandle fd) : fd_(std::move(fd)) {}
  FileHandle fd_;
};

// An exclusive lock on a file of a private folder, held until this object goes or the process
// ends (whatever ends it); child processes never inherit it.
class FileLock {
 public:
  // The lock, or nullopt when another holder has it. Creates the file when missing.
  static Result<std::optional<FileLock>> try_acquire(const PrivateDir& dir, std::string_view entry);

 private:
  explicit FileLock(FileHandle fd) : fd_(std::move(fd)) {}
  FileHandle fd_;
};

}  // namespace zoravik::platform
