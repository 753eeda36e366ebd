#if !defined(_WIN32)
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/posix_internal.hpp"
#include "platform/private_dir.hpp"

namespace zoravik::platform {
namespace {

using posix::failure;

namespace fs = std::filesystem;

constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kLockFileMode = 0600;
constexpr mode_t kOthersAccess = 077;
constexpr mode_t kOthersWrite = 022;
constexpr uid_t kRootUser = 0;
// As the kernel's own limit on links met while resolving one path.
constexpr int kMaxLinks = 40;
constexpr int kMaxCreateAttempts = 100;
constexpr std::size_t kFreshNameLength = 10;
// The holder leaves a folder's path: a folder named by an environment variable (the kernel takes
// at most 128 KiB for one) or the user database's home, and a few names below it. Any path of
// ours fits; no folder is too deep for it.
constexpr std::size_t kMaxLockText = 256 * 1024;
constexpr std::size_t kLockReadChunk = 4096;
constexpr std::string_view kNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

constexpr std::string_view kNotAbsolute = " is not an absolute path";
constexpr std::string_view kOpenFailed = "cannot open the folder ";
constexpr std::string_view kCreateFailed = "cannot create the folder ";
constexpr std::string_view kNotAFolder = " is not a folder";
constexpr std::string_view kNotTrusted = " belongs to another user or is open to others' writes";
constexpr std::string_view kNotPrivate = " is not a private folder of this user";
constexpr std::string_view kTooManyLinks = " has too many links on the way";
constexpr std::string_view kLockFailed = "cannot lock ";
constexpr std::string_view kNotOwnFile = " is not a regular file of this user";
constexpr std::string_view kRemoveFailed = "cannot remove ";
constexpr std::string_view kLockTextTooLong = " holds a text longer than any path of ours";

bool trusted_owner(uid_t owner) {
  return owner == kRootUser || owner == ::geteuid();
}

// A folder that may lie on the way to ours: nobody but this user and root can change what its
// names lead to (a sticky folder lets others add names, never move ours).
bool trusted_on_the_way(const struct stat& info) {
  return S_ISDIR(info.st_mode) && trusted_owner(info.st_uid) &&
         ((info.st_mode & kOthersWrite) == 0 || (info.st_mode & S_ISVTX) != 0);
}

bool private_to_user(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & kOthersAccess) == 0;
}

FileHandle open_folder_at(int parent, const std::string& name) {
  return FileHandle(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::deque<std::string> names_of(const fs::path& path) {
  std::deque<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) names.push_back(part.string());
  }
  return names;
}

// The folder a walk reached, with the folder it lies in and its name there (none for the root).
struct Reached {
  FileHandle folder;
  FileHandle parent;
  std::string name;
};

// Walks `path` from the root on open folders (see PrivateDir::open_owned); the folder reached,
// checked as a folder on the way.
Result<Reached> walk(const fs::path& path, bool create) {
  if (!path.is_absolute()) return unexpected(path_text(path) + std::string(kNotAbsolute));
  std::vector<FileHandle> opened;  // from the root to the current folder, for ".."
  std::vector<std::string> shown;  // the names behind them, for messages
  const auto shown_path = [&shown] {
    fs::path p("/");
    for (const auto& name : shown) p /= name;
    return path_text(p);
  };
  const auto open_root = [&]() -> Status {
    opened.clear();
    shown.clear();
    FileHandle root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!root.valid() || ::fstat(root.get(), &info) != 0) {
      return unexpected(failure(kOpenFailed, "/", errno));
    }
    if (!trusted_on_the_way(info)) return unexpected("/" + std::string(kNotTrusted));
    opened.push_back(std::move(root));
    return {};
  };
  if (auto root = open_root(); !root) return unexpected(root.error());

  std::deque<std::string> names = names_of(path);
  int links = 0;
  int creations = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (opened.size() > 1) {
        opened.pop_back();
        shown.pop_back();
      }
      continue;
    }
    const int parent = opened.back().get();
    FileHandle next = open_folder_at(parent, name);
    if (!next.valid()) {
      const int error = errno;
      shown.push_back(name);
      const std::string here = shown_path();
      shown.pop_back();
      if (error == ENOENT && create && ++creations <= kMaxCreateAttempts) {
        if (::mkdirat(parent, name.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
          return unexpected(failure(kCreateFailed, here, errno));
        }
        names.push_front(name);  // open what is there now, with the same checks
        continue;
      }
      if (error != ELOOP && error != ENOTDIR) return unexpected(failure(kOpenFailed, here, error));
      struct stat info {};
      if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return unexpected(failure(kOpenFailed, here, errno));
      }
      if (!S_ISLNK(info.st_mode)) return unexpected(here + std::string(kNotAFolder));
      if (!trusted_owner(info.st_uid)) return unexpected(here + std::string(kNotTrusted));
      if (++links > kMaxLinks) return unexpected(path_text(path) + std::string(kTooManyLinks));
      std::array<char, PATH_MAX> target{};
      const ssize_t length = ::readlinkat(parent, name.c_str(), target.data(), target.size());
      if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
        return unexpected(failure(kOpenFailed, here, length < 0 ? errno : ENAMETOOLONG));
      }
      const fs::path followed(std::string(target.data(), static_cast<std::size_t>(length)));
      auto inserted = names_of(followed);
      names.insert(names.begin(), inserted.begin(), inserted.end());
      if (followed.is_absolute()) {
        if (auto root = open_root(); !root) return unexpected(root.error());
      }
      continue;
    }
    shown.push_back(name);
    struct stat info {};
    if (::fstat(next.get(), &info) != 0)
      return unexpected(failure(kOpenFailed, shown_path(), errno));
    if (!trusted_on_the_way(info)) return unexpected(shown_path() + std::string(kNotTrusted));
    opened.push_back(std::move(next));
  }
  Reached reached{std::move(opened.back()), FileHandle(), shown.empty() ? "" : shown.back()};
  if (opened.size() > 1) reached.parent = std::move(opened[opened.size() - 2]);
  return reached;
}

std::string fresh_name(std::string_view prefix) {
  std::array<unsigned char, kFreshNameLength> random{};
  std::size_t filled = 0;
  while (filled < random.size()) {
    const ssize_t got = ::getrandom(random.data() + filled, random.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  std::string name(prefix);
  for (const unsigned char byte : random)
    name.push_back(kNameAlphabet[byte % kNameAlphabet.size()]);
  return name;
}

}  // namespace

Result<PrivateDir> PrivateDir::open_owned(const fs::path& path, bool create) {
  auto reached = walk(path, create);
  if (!reached) return unexpected(std::move(reached).error());
  struct stat info {};
  if (::fstat(reached->folder.get(), &info) != 0)
    return unexpected(failure(kOpenFailed, path_text(path), errno));
  if (!private_to_user(info)) return unexpected(path_text(path) + std::string(kNotPrivate));
  return PrivateDir(std::move(reached->folder), path, std::move(reached->parent),
                    std::move(reached->name));
}

Result<PrivateDir> PrivateDir::create_fresh(const fs::path& parent, std::string_view prefix) {
  auto reached = walk(parent, /*create=*/false);
  if (!reached) return unexpected(std::move(reached).error());
  FileHandle& parent_fd = reached->folder;
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    std::string name = fresh_name(prefix);
    if (::mkdirat(parent_fd.get(), name.c_str(), kPrivateMode) != 0) {
      if (errno == EEXIST) continue;
      return unexpected(failure(kCreateFailed, path_text(parent / name), errno));
    }
    FileHandle fd = open_folder_at(parent_fd.get(), name);
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
      return unexpected(failure(kOpenFailed, path_text(parent / name), errno));
    }
    if (!private_to_user(info))
      return unexpected(path_text(parent / name) + std::string(kNotPrivate));
    fs::path path = parent / name;
    return PrivateDir(std::move(fd), std::move(path), std::move(parent_fd), std::move(name));
  }
  return unexpected(failure(kCreateFailed, path_text(parent), EEXIST));
}

fs::path PrivateDir::entry_path(std::string_view entry) const {
  // Reached through the open folder, so a later rename or swap of its path changes nothing,
  // and the name stays short enough for a local socket's address.
  return descriptor_path(fd_.get()) / entry;
}

Status PrivateDir::remove_entry(std::string_view entry) const {
  const std::string name(entry);
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return unexpected(failure(kRemoveFailed, name, errno));
  }
  return {};
}

void PrivateDir::remove_if_empty() const {
  // Through the folder it lies in, which works at any depth; and only while the name there
  // still leads to the folder this object holds.
  if (!parent_.valid() || name_.empty()) return;
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) != 0 ||
      ::fstatat(parent_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return;
  }
  (void)::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

Result<LockFile> LockFile::open(const PrivateDir& dir, std::string_view entry) {
  std::string name(entry);
  FileHandle fd(::openat(dir.descriptor(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                         kLockFileMode));
  const std::string shown = path_text(dir.path() / name);
  if (!fd.valid()) {
    if (errno == ELOOP || errno == EISDIR) return unexpected(shown + std::string(kNotOwnFile));
    return unexpected(failure(kLockFailed, shown, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(failure(kLockFailed, shown, errno));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return unexpected(shown + std::string(kNotOwnFile));
  }
  return LockFile(std::move(fd), shown);
}

Result<bool> LockFile::try_lock() {
  // The lock belongs to this open file: it ends with the descriptor, at the latest when the
  // process ends, and a child started with exec does not inherit the descriptor.
  int locked = 0;
  do {
    locked = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return unexpected(failure(kLockFailed, name_, errno));
}

Result<std::string> LockFile::read() const {
  std::string text;
  std::array<char, kLockReadChunk> chunk{};
  while (true) {
    const ssize_t got =
        ::pread(fd_.get(), chunk.data(), chunk.size(), static_cast<off_t>(text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unexpected(failure(kLockFailed, name_, errno));
    if (got == 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(got));
    if (text.size() > kMaxLockText) return unexpected(name_ + std::string(kLockTextTooLong));
  }
}

Status LockFile::write(std::string_view text) {
  if (text.size() > kMaxLockText) return unexpected(name_ + std::string(kLockTextTooLong));
  if (::ftruncate(fd_.get(), 0) != 0) return unexpected(failure(kLockFailed, name_, errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote =
        ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return unexpected(failure(kLockFailed, name_, errno));
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

unsigned current_user_id() {
  return ::geteuid();
}

std::optional<fs::path> user_database_home() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

}  // namespace zoravik::platform
#endif
