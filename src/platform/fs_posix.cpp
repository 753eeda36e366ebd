#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/fs.hpp"
#include "platform/posix_internal.hpp"

namespace zoravik::platform {
namespace {

using posix::DirCloser;
using posix::same_object;

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::error_code error_of(int code) {
  return {code, std::system_category()};
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool has_nul(const std::filesystem::path& path) {
  return has_nul(std::string_view(path.native()));
}

int retry_on_interrupt(auto call) {
  while (true) {
    const int result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kLookupFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK: a FIFO or a device swapped in under a name must not hold the request forever.
// O_NOCTTY: a terminal opened by name never becomes ours.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Holds an object without opening it: a FIFO's writer is not released, a device not touched.
constexpr int kInspectFlags = O_PATH | O_CLOEXEC;

int open_flags(OpenIntent intent) {
  switch (intent) {
    case OpenIntent::Read:
      return kReadFlags;
    case OpenIntent::Directory:
      return kDirectoryFlags;
    case OpenIntent::Inspect:
      return kInspectFlags;
    case OpenIntent::Lookup:
      break;
  }
  return kLookupFlags;
}

// openat2 is missing before Linux 5.6, and a sandbox may hide it; once refused, never asked again.
std::atomic<bool> openat2_missing{false};

// -1 with errno set, ENOSYS when the kernel lacks openat2.
int open_with_resolve(int base, const char* path, int flags, std::uint64_t resolve) {
  if (openat2_missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  // A rename elsewhere on the file system during the lookup makes the kernel refuse with EAGAIN
  // rather than risk a wrong answer; asking again is safe.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const long fd = retry_on_interrupt(
        [&] { return static_cast<int>(::syscall(SYS_openat2, base, path, &how, sizeof how)); });
    if (fd >= 0 || errno != EAGAIN) {
      if (fd < 0 && errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
      return static_cast<int>(fd);
    }
  }
  return -1;
}

constexpr std::uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

}  // namespace

Expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path) {
  if (has_nul(path)) return unexpected(error_of(EINVAL));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return unexpected(last_error());
  return std::filesystem::path(resolved.get());
}

bool is_absent(const std::error_code& error) {
  if (error.category() != std::system_category()) return false;
  const int code = error.value();
  return code == ENOENT || code == ENOTDIR || code == EINVAL;
}

Expected<FileHandle, std::error_code> open_canonical_directory(const std::filesystem::path& path,
                                                               OpenIntent intent) {
  if (has_nul(path)) return unexpected(error_of(EINVAL));
  const int fd = open_with_resolve(AT_FDCWD, path.c_str(), open_flags(intent), kNoLinks);
  if (fd < 0 && errno == ENOSYS) {
    // Without openat2: walk the names from "/" as open_beneath does.
    const std::string& text = path.native();
    if (text.empty() || text.front() != '/') return unexpected(error_of(EINVAL));
    FileHandle top(retry_on_interrupt([] { return ::open("/", kLookupFlags); }));
    if (!top.valid()) return unexpected(last_error());
    return open_beneath_by_names(top, std::string_view(text).substr(1), intent);
  }
  if (fd < 0) return unexpected(last_error());
  return FileHandle(fd);
}

Expected<FileHandle, std::error_code> open_beneath(const FileHandle& base,
                                                   std::string_view relative, OpenIntent intent) {
  if (has_nul(relative)) return unexpected(error_of(EINVAL));
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  const int fd =
      open_with_resolve(base.get(), path.c_str(), open_flags(intent), RESOLVE_BENEATH | kNoLinks);
  if (fd >= 0) return FileHandle(fd);
  if (errno == ENOSYS) return open_beneath_by_names(base, relative, intent);
  return unexpected(last_error());
}

Expected<FileHandle, std::error_code> open_beneath_by_names(const FileHandle& base,
                                                            std::string_view relative,
                                                            OpenIntent intent) {
  if (has_nul(relative)) return unexpected(error_of(EINVAL));
  if (relative.starts_with('/')) return unexpected(error_of(EXDEV));
  // Each folder on the way is opened from the one before without following a link, so the
  // result is reached through real folders only, all of them beneath `base`.
  FileHandle current;
  int at = base.get();
  std::string name;
  std::size_t start = 0;
  while (true) {
    while (start < relative.size() && relative[start] == '/') ++start;
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::size_t next = end;
    while (next < relative.size() && relative[next] == '/') ++next;
    const bool last = next >= relative.size();
    name.assign(relative.substr(start, end - start));
    if (name.empty()) name = ".";
    if (name == "..") return unexpected(error_of(EXDEV));
    const int flags = (last ? open_flags(intent) : kLookupFlags) | O_NOFOLLOW;
    const int fd = retry_on_interrupt([&] { return ::openat(at, name.c_str(), flags); });
    if (fd < 0) {
      // A link as the last name opened with O_NOFOLLOW and O_DIRECTORY says ENOTDIR; name it as
      // openat2 would.
      const int error = errno;
      struct stat info {};
      if ((error == ENOTDIR || error == ELOOP) &&
          ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return unexpected(error_of(ELOOP));
      }
      return unexpected(error_of(error));
    }
    current = FileHandle(fd);
    at = current.get();
    if (last && intent == OpenIntent::Inspect) {
      // O_PATH with O_NOFOLLOW holds a link itself instead of failing on it.
      struct stat info {};
      if (::fstat(fd, &info) != 0) return unexpected(last_error());
      if (S_ISLNK(info.st_mode)) return unexpected(error_of(ELOOP));
    }
    if (last) return current;
    start = next;
  }
}

FileHandle open_regular_file_at(int dir, const char* name, std::error_code* open_error) {
  FileHandle file(retry_on_interrupt([&] { return ::openat(dir, name, kReadFlags | O_NOFOLLOW); }));
  if (!file.valid() && open_error != nullptr) *open_error = last_error();
  if (file.valid() && !is_regular_file(file)) return FileHandle();
  return file;
}

bool is_regular_file(const FileHandle& file) {
  struct stat info {};
  return ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

// Reads into content[length..] until the buffer is full or the file ends; true when it ended.
Expected<bool, std::error_code> fill(const FileHandle& file, std::string& content,
                                     std::size_t& length) {
  while (length < content.size()) {
    const ssize_t got = ::read(file.get(), content.data() + length, content.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (got == 0) return true;
    length += static_cast<std::size_t>(got);
  }
  return false;
}

}  // namespace

Expected<std::string, std::error_code> read_whole_file(const FileHandle& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return unexpected(last_error());
  // One buffer of the file's size: a larger one, or growing it step by step, would copy or
  // over-allocate the whole file. A file that grows meanwhile still reads to its end.
  std::string content;
  content.resize(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0);
  std::size_t length = 0;
  while (true) {
    const auto ended = fill(file, content, length);
    if (!ended) return unexpected(ended.error());
    if (*ended) break;
    // The buffer is full: one byte more tells whether the file grew.
    char probe;
    const int got =
        retry_on_interrupt([&] { return static_cast<int>(::read(file.get(), &probe, 1)); });
    if (got < 0) return unexpected(last_error());
    if (got == 0) break;
    content.resize(content.size() + std::max<std::size_t>(content.size() / 2, 64 * 1024));
    content[length++] = probe;
  }
  content.resize(length);
  return content;
}

Expected<std::string, std::error_code> read_at_most(const FileHandle& file, std::uint64_t limit) {
  if (limit > std::string().max_size()) return unexpected(error_of(ENOMEM));
  std::string content(static_cast<std::size_t>(limit), '\0');
  std::size_t length = 0;
  const auto ended = fill(file, content, length);
  if (!ended) return unexpected(ended.error());
  content.resize(length);
  return content;
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return !has_nul(path) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const std::filesystem::path& path) {
  struct stat info {};
  return !has_nul(path) && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists_or_dangles(const std::filesystem::path& path) {
  struct stat info {};
  return !has_nul(path) && (::stat(path.c_str(), &info) == 0 || ::lstat(path.c_str(), &info) == 0);
}

Expected<FileHandle, std::error_code> open_directory(const std::filesystem::path& path) {
  if (has_nul(path)) return unexpected(error_of(EINVAL));
  FileHandle dir(retry_on_interrupt([&] { return ::open(path.c_str(), kDirectoryFlags); }));
  if (!dir.valid()) return unexpected(last_error());
  return dir;
}

Expected<DirectoryListing, std::error_code> list_directory(FileHandle dir) {
  DirectoryListing listing;
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return unexpected(last_error());
  listing.id = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  const int fd = ::dup(dir.get());
  if (fd < 0) return unexpected(last_error());
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
  if (!stream) {
    const auto error = last_error();
    ::close(fd);
    return unexpected(error);
  }
  dir = FileHandle();  // the stream holds its own descriptor now
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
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

Expected<DirectoryListing, std::error_code> read_directory(const std::filesystem::path& path) {
  auto dir = open_directory(path);
  if (!dir) return unexpected(dir.error());
  return list_directory(std::move(*dir));
}

Expected<std::filesystem::path, std::error_code> real_location(
    const FileHandle& dir, const std::filesystem::path& opened_as) {
  auto text = real_location_text(dir, opened_as.native());
  if (!text) return unexpected(text.error());
  return std::filesystem::path(std::move(*text));
}

Expected<std::string, std::error_code> real_location_text(const FileHandle& dir,
                                                          const std::string& opened_as) {
  // The kernel keeps the folder's place with the descriptor.
  const std::string link = descriptor_path(dir.get());
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length > 0 && static_cast<std::size_t>(length) < target.size() && target.front() == '/') {
    target.resize(static_cast<std::size_t>(length));
    return target;
  }
  // No /proc (or a place too long to tell): canonicalize the name and make sure it still names
  // the folder that is open.
  auto canonical = canonicalize(opened_as);
  if (!canonical) return unexpected(canonical.error());
  struct stat open_info {};
  struct stat named_info {};
  if (::fstat(dir.get(), &open_info) != 0) return unexpected(last_error());
  if (::stat(canonical->c_str(), &named_info) != 0) return unexpected(last_error());
  if (!same_object(open_info, named_info)) return unexpected(error_of(ESTALE));
  return canonical->native();
}

Expected<ObjectInfo, std::error_code> describe(const FileHandle& object) {
  struct stat info {};
  if (::fstat(object.get(), &info) != 0) return unexpected(last_error());
  ObjectInfo described;
  described.id = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  described.kind = S_ISREG(info.st_mode)   ? ObjectKind::RegularFile
                   : S_ISDIR(info.st_mode) ? ObjectKind::Directory
                                           : ObjectKind::Other;
  described.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return described;
}

namespace {
FileId id_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}
}  // namespace

Expected<FileId, std::error_code> entry_id(const FileHandle& dir, const std::string& name) {
  if (has_nul(std::string_view(name))) return unexpected(error_of(EINVAL));
  struct stat info {};
  if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(last_error());
  }
  return id_of(info);
}

Expected<FileId, std::error_code> path_id(const std::filesystem::path& path) {
  if (has_nul(path)) return unexpected(error_of(EINVAL));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return unexpected(last_error());
  return id_of(info);
}

Expected<FileHandle, std::error_code> reopen_for_reading(const FileHandle& object) {
  // The kernel's name for the descriptor reaches the object it holds, not whatever a path names
  // now. Without /proc this fails, and nothing is read: a second lookup by name could meet
  // another object.
  const std::string held = descriptor_path(object.get());
  const int fd = retry_on_interrupt([&] { return ::open(held.c_str(), kReadFlags); });
  if (fd < 0) return unexpected(last_error());
  return FileHandle(fd);
}

Expected<FileHandle, std::error_code> open_object(const std::filesystem::path& path) {
  if (has_nul(path)) return unexpected(error_of(EINVAL));
  const int fd = retry_on_interrupt([&] { return ::open(path.c_str(), kInspectFlags); });
  if (fd < 0) return unexpected(last_error());
  return FileHandle(fd);
}

Expected<FileHandle, std::error_code> open_entry(const FileHandle& dir, const std::string& name) {
  if (has_nul(std::string_view(name))) return unexpected(error_of(EINVAL));
  const int fd =
      retry_on_interrupt([&] { return ::openat(dir.get(), name.c_str(), kInspectFlags); });
  if (fd < 0) return unexpected(last_error());
  return FileHandle(fd);
}

bool entry_exists(const FileHandle& dir, const std::string& name) {
  struct stat info {};
  return !has_nul(std::string_view(name)) &&
         ::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

Expected<FileHandle, std::error_code> open_for_listing(const FileHandle& dir) {
  const int fd = retry_on_interrupt([&] { return ::openat(dir.get(), ".", kDirectoryFlags); });
  if (fd < 0) return unexpected(last_error());
  return FileHandle(fd);
}

}  // namespace zoravik::platform
#endif
