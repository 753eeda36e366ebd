#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/platform.hpp"
#include "platform/private_dir.hpp"

namespace zoravik::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRuntimeDirVar = "XDG_RUNTIME_DIR";
constexpr const char* kTempDirVar = "TMPDIR";
constexpr const char* kDefaultTempDir = "/tmp";
constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kLockFileMode = 0600;
constexpr mode_t kOthersAccess = 077;

constexpr std::string_view kOpenFailed = "cannot open the folder ";
constexpr std::string_view kNotPrivate = " is not a private folder of this user";
constexpr std::string_view kCreateFailed = "cannot create the folder ";
constexpr std::string_view kLockFailed = "cannot lock ";
constexpr std::string_view kRemoveFailed = "cannot remove ";

// "<what><subject>: <the system's error>"
std::string failure(std::string_view what, std::string_view subject, int error) {
  return std::string(what) + std::string(subject) + ": " +
         os_error_text(std::error_code(error, std::system_category()));
}

std::optional<fs::path> absolute_env_path(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// Opens the folder and decides on what was opened: a folder of this user with no access for
// anyone else.
Result<FileHandle> open_private(const fs::path& path, bool follow_links) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  FileHandle fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return unexpected(failure(kOpenFailed, path_text(path), errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return unexpected(failure(kOpenFailed, path_text(path), errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & kOthersAccess) != 0) {
    return unexpected(path_text(path) + std::string(kNotPrivate));
  }
  return fd;
}

}  // namespace

Result<PrivateDir> PrivateDir::for_user(std::string_view name) {
  if (auto runtime = absolute_env_path(kRuntimeDirVar)) return open(*runtime);
  const fs::path temp = absolute_env_path(kTempDirVar).value_or(fs::path(kDefaultTempDir));
  const fs::path folder = temp / (std::string(name) + "-" + std::to_string(::geteuid()));
  if (::mkdir(folder.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
    return unexpected(failure(kCreateFailed, path_text(folder), errno));
  }
  // Whoever made it, the folder counts only when it is ours and private; a link is never
  // followed here, as anyone can place one in the temporary folder.
  auto fd = open_private(folder, /*follow_links=*/false);
  if (!fd) return unexpected(std::move(fd).error());
  return PrivateDir(std::move(*fd));
}

Result<PrivateDir> PrivateDir::open(const fs::path& path) {
  auto fd = open_private(path, /*follow_links=*/true);
  if (!fd) return unexpected(std::move(fd).error());
  return PrivateDir(std::move(*fd));
}

fs::path PrivateDir::entry_path(std::string_view entry) const {
  // Reached through the open folder, so a later rename or swap of its path changes nothing.
  return descriptor_path(fd_.get()) / entry;
}

Status PrivateDir::remove_entry(std::string_view entry) const {
  const std::string name(entry);
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return unexpected(failure(kRemoveFailed, name, errno));
  }
  return {};
}

Result<std::optional<FileLock>> FileLock::try_acquire(const PrivateDir& dir,
                                                      std::string_view entry) {
  const std::string name(entry);
  FileHandle fd(::openat(dir.descriptor(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                         kLockFileMode));
  if (fd.get() < 0) return unexpected(failure(kLockFailed, name, errno));
  // The lock belongs to this open file: it ends with the descriptor, at the latest when the
  // process ends, and a child started with exec does not inherit the descriptor.
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return std::optional<FileLock>(FileLock(std::move(fd)));
  if (errno == EWOULDBLOCK) return std::optional<FileLock>();
  return unexpected(failure(kLockFailed, name, errno));
}

}  // namespace zoravik::platform
#endif
