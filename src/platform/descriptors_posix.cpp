/*
 * Raises the soft limit on open descriptors to the hard one, and remembers the limits in force
 * before the first raise so that started children can be given the original soft limit back
 * through posix::descriptor_limit_for_children. The mutex guards that record. It is fixed by the
 * first call whose getrlimit succeeds, even if that call's raise then fails. A limit of
 * RLIM_INFINITY is reported as SIZE_MAX.
 */
#include "platform/descriptors.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/posix_internal.hpp"

namespace zoravik::platform {
namespace {

std::mutex g_children_mutex;
std::optional<struct rlimit> g_children_limit;  // set by the first raise

std::size_t as_size(rlim_t value) {
  return value == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(value);
}

}  // namespace

Expected<DescriptorLimits, std::error_code> raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return unexpected(std::error_code(errno, std::system_category()));
  }
  {
    std::lock_guard lock(g_children_mutex);
    // Only the first call records, because any later call would see the soft limit already raised
    // and hand children the wrong value.
    if (!g_children_limit) g_children_limit = limit;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return unexpected(std::error_code(errno, std::system_category()));
    }
    limit = raised;
  }
  return DescriptorLimits{as_size(limit.rlim_cur), as_size(limit.rlim_max)};
}

std::size_t descriptor_limit() {
  struct rlimit limit {};
  // A failed query counts as no limit at all.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
  return as_size(limit.rlim_cur);
}

bool is_out_of_resources(const std::error_code& error) {
  return error == std::errc::too_many_files_open ||
         error == std::errc::too_many_files_open_in_system || error == std::errc::not_enough_memory;
}

namespace posix {

std::optional<struct rlimit> descriptor_limit_for_children() {
  std::lock_guard lock(g_children_mutex);
  return g_children_limit;
}

}  // namespace posix
}  // namespace zoravik::platform
