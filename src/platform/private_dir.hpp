#pragma once
// Folders that only this user can reach, for the single-instance lock and its rendezvous socket,
// and an exclusive lock on a file in such a folder. POSIX implementation in private_dir_posix.cpp.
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
  // Opens `path` (absolute) one name at a time from the root, deciding on each folder opened:
  // every folder on the way belongs to this user or to root, and nobody else may write to it
  // unless it is sticky (as /tmp is: nobody may then move what belongs to us); links are
  // followed only where they lie in such a folder and belong to this user or root. The folder
  // itself belongs to this user and is closed to everyone else. With `create`, missing folders
  // are made with mode 0700. An error names the first folder that fails, and why: a name that
  // someone else could have taken is never used.
  static Result<PrivateDir> open_owned(const std::filesystem::path& path, bool create);

  // A new folder with an unguessable name beginning with `prefix` in `parent`, which passes the
  // checks of open_owned for a folder on the way.
  static Result<PrivateDir> create_fresh(const std::filesystem::path& parent,
                                         std::string_view prefix);

  // The path it was opened by (for telling another process where it is).
  const std::filesystem::path& path() const { return path_; }
  // A path naming `entry` through the open folder (valid while this object lives), short
  // whatever the folder's own path is.
  std::filesystem::path entry_path(std::string_view entry) const;
  // Removes `entry` unless it is a folder; a missing entry is fine.
  Status remove_entry(std::string_view entry) const;
  // Removes the folder itself when it is empty and its name still leads to it; errors are
  // ignored.
  void remove_if_empty() const;

  int descriptor() const { return fd_.get(); }

 private:
  PrivateDir(FileHandle fd, std::filesystem::path path, FileHandle parent, std::string name)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        parent_(std::move(parent)),
        name_(std::move(name)) {}
  FileHandle fd_;
  std::filesystem::path path_;
  FileHandle parent_;  // the folder it lies in; none for the root
  std::string name_;   // its name there
};

// A file of a private folder that one process at a time may hold locked; the holder can leave a
// short text in it for the others (where it listens). Held until this object goes or the
// process ends (whatever ends it); child processes never inherit it.
class LockFile {
 public:
  // Opens `entry`, creating it when missing; an error when it is not a regular file of this
  // user (a folder or a link under its name).
  static Result<LockFile> open(const PrivateDir& dir, std::string_view entry);

  // True when this object now holds the lock, false when another holder has it.
  Result<bool> try_lock();
  // The text the holder left, empty when none; an error for a text longer than any path.
  Result<std::string> read() const;
  // Replaces the text (the holder only); an error for a text longer than any path.
  Status write(std::string_view text);

 private:
  explicit LockFile(FileHandle fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  FileHandle fd_;
  std::string name_;
};

// The effective user id of this process.
unsigned current_user_id();

// The home folder that the user database gives for this process's user, when it has one.
std::optional<std::filesystem::path> user_database_home();

}  // namespace zoravik::platform
