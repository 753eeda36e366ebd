#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/fs.hpp"

namespace zoravik::platform {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return unexpected(last_error());
  return std::filesystem::path(resolved.get());
}

Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(last_error());
  FdCloser closer{fd};
  struct stat info {};
  std::string content;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  constexpr std::size_t kChunk = 64 * 1024;
  while (true) {
    const std::size_t old_size = content.size();
    content.resize(old_size + kChunk);
    const ssize_t got = ::read(fd, content.data() + old_size, kChunk);
    if (got < 0) {
      if (errno == EINTR) {
        content.resize(old_size);
        continue;
      }
      return unexpected(last_error());
    }
    content.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return content;
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists_or_dangles(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 || ::lstat(path.c_str(), &info) == 0;
}

Expected<DirectoryListing, std::error_code> read_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(last_error());
  DirectoryListing listing;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const auto error = last_error();
    ::close(fd);
    return unexpected(error);
  }
  listing.id = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const auto error = last_error();
    ::close(fd);
    return unexpected(error);
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return unexpected(last_error());
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    EntryKind kind = EntryKind::Unknown;
    if (entry->d_type == DT_DIR) {
      kind = EntryKind::Directory;
    } else if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
      kind = EntryKind::Other;
    }
    listing.entries.push_back({name, kind});
  }
  return listing;
}

FirstEntry first_entry(const std::filesystem::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return FirstEntry::Unlistable;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return errno != 0 ? FirstEntry::ReadError : FirstEntry::Empty;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    return FirstEntry::Entry;
  }
}

Expected<void, std::error_code> write_and_replace(const std::filesystem::path& temporary,
                                                  const std::filesystem::path& file,
                                                  std::string_view content) {
  constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, as for any new file
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return unexpected(last_error());
  const auto fail = [&temporary](std::error_code error) {
    ::unlink(temporary.c_str());
    return unexpected(error);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      const auto error = last_error();
      ::close(fd);
      return fail(error);
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Without the flush, a crash soon after the rename can leave an empty file under the name.
  if (::fsync(fd) != 0) {
    const auto error = last_error();
    ::close(fd);
    return fail(error);
  }
  if (::close(fd) != 0) return fail(last_error());
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(last_error());
  return {};
}

}  // namespace zoravik::platform
#endif
