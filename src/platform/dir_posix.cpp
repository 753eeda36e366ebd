/*
 * Opens folders with openat relative to a folder descriptor and gives them to fdopendir, which
 * then owns the descriptor; readdir then lists them. Each entry's kind comes from the listing's
 * d_type, and file systems that leave it unset give Unknown, so the caller must ask kind_at, which
 * stats the entry without following a link. Every open and read is retried when a signal
 * interrupts it. Any other failure comes back as errno in the system category.
 */
#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dir.hpp"
#include "platform/posix_internal.hpp"

namespace zoravik::platform {
namespace {

// Callers pass kWorkingFolder straight to the *at calls, so it must equal the system's own value.
static_assert(kWorkingFolder == AT_FDCWD);

std::error_code last_error() {
  return {errno, std::system_category()};
}

// O_NOFOLLOW fails the open when the last name is a link, and O_DIRECTORY fails it when the entry
// is no folder. O_CLOEXEC keeps the descriptor out of started programs.
constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

ListedKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return ListedKind::Directory;
  if (S_ISREG(mode)) return ListedKind::Regular;
  return ListedKind::Other;
}

ListedKind kind_of_type(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return ListedKind::Directory;
    case DT_REG:
      return ListedKind::Regular;
    case DT_UNKNOWN:
      return ListedKind::Unknown;
    default:
      return ListedKind::Other;
  }
}

Expected<FileHandle, std::error_code> open_at(int dir, const char* name) {
  while (true) {
    const int fd = ::openat(dir, name, kListFlags);
    if (fd >= 0) return FileHandle(fd);
    if (errno != EINTR) return unexpected(last_error());
  }
}

}  // namespace

struct DirectoryStream::Impl {
  std::unique_ptr<DIR, posix::DirCloser> dir;
};

DirectoryStream::DirectoryStream() = default;
DirectoryStream::DirectoryStream(DirectoryStream&&) noexcept = default;
DirectoryStream& DirectoryStream::operator=(DirectoryStream&&) noexcept = default;
DirectoryStream::~DirectoryStream() = default;

Expected<DirectoryStream, std::error_code> DirectoryStream::open(FileHandle dir) {
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return unexpected(last_error());
  // The descriptor is released only once fdopendir has succeeded. On failure `dir` still owns it
  // and closes it.
  dir.release();  // the stream owns the descriptor now
  DirectoryStream out;
  out.impl_ = std::make_unique<Impl>();
  out.impl_->dir.reset(stream);
  return out;
}

bool DirectoryStream::valid() const {
  return impl_ && impl_->dir;
}

int DirectoryStream::fd() const {
  return valid() ? ::dirfd(impl_->dir.get()) : -1;
}

Expected<std::optional<ListedEntry>, std::error_code> DirectoryStream::next() {
  // readdir returns null both at the end and on an error, so only errno, cleared first, tells the
  // two apart.
  errno = 0;
  const dirent* entry = ::readdir(impl_->dir.get());
  if (entry == nullptr) {
    if (errno != 0) return unexpected(last_error());
    return std::optional<ListedEntry>();
  }
  // d_name lies in the stream's own buffer, which the next readdir may overwrite.
  return std::optional<ListedEntry>(ListedEntry{entry->d_name, kind_of_type(entry->d_type)});
}

void DirectoryStream::close() {
  impl_.reset();
}

Expected<FileId, std::error_code> file_id(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unexpected(last_error());
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

Expected<ListedKind, std::error_code> kind_at(int dir, const char* name) {
  struct stat info {};
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(last_error());
  return S_ISLNK(info.st_mode) ? ListedKind::Other : kind_of_mode(info.st_mode);
}

Expected<ListedKind, std::error_code> kind_of(const std::filesystem::path& path) {
  struct stat info {};
  // c_str would cut the path short at an embedded NUL and name another file, so such paths fail
  // with EINVAL.
  if (path.native().find('\0') != std::string::npos) {
    return unexpected(std::error_code(EINVAL, std::system_category()));
  }
  if (::stat(path.c_str(), &info) != 0) return unexpected(last_error());
  return kind_of_mode(info.st_mode);
}

Expected<FileHandle, std::error_code> open_directory_at(int dir, const char* name) {
  return open_at(dir, name);
}

Expected<FileHandle, std::error_code> open_parent_directory(int dir) {
  return open_at(dir, "..");
}

Expected<std::size_t, std::error_code> read_some(const FileHandle& file, char* out,
                                                 std::size_t size) {
  while (true) {
    const ssize_t n = ::read(file.get(), out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(last_error());
  }
}

}  // namespace zoravik::platform
#endif
