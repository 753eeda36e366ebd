#if !defined(_WIN32)
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.hpp"
#include "platform/small_file.hpp"

namespace zoravik::platform {

Expected<std::string, std::error_code> read_small_regular_file(const std::filesystem::path& path,
                                                               std::size_t max_bytes) {
  const auto refuse = [](int code) {
    return unexpected(std::error_code(code, std::system_category()));
  };
  // Held without being opened: a FIFO's open would wait for a writer, a device's could act.
  auto held = open_object(path);
  if (!held) return unexpected(held.error());
  const auto info = describe(*held);
  if (!info) return unexpected(info.error());
  if (info->kind == ObjectKind::Directory) return refuse(EISDIR);
  if (info->kind != ObjectKind::RegularFile) return refuse(ENXIO);
  if (info->size > max_bytes) return refuse(EFBIG);
  auto file = reopen_for_reading(*held);
  if (!file) return unexpected(file.error());

  // Room for the size judged and one byte more, which tells a file that grew since; it grows
  // with such a file, never past one byte over the bound.
  std::string content(static_cast<std::size_t>(info->size) + 1, '\0');
  std::size_t length = 0;
  while (length <= max_bytes) {
    if (length == content.size()) content.resize(std::min(content.size() * 2, max_bytes + 1));
    const ssize_t got = ::read(file->get(), content.data() + length, content.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unexpected(std::error_code(errno, std::system_category()));
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  if (length > max_bytes) return refuse(EFBIG);
  content.resize(length);
  return content;
}

}  // namespace zoravik::platform
#endif
