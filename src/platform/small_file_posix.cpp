#if !defined(_WIN32)
#include <cerrno>
#include <cstdint>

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

  // One byte past the bound tells a file that grew past it since it was judged.
  auto content = read_at_most(*file, static_cast<std::uint64_t>(max_bytes) + 1);
  if (!content) return unexpected(content.error());
  if (content->size() > max_bytes) return refuse(EFBIG);
  return content;
}

}  // namespace zoravik::platform
#endif
