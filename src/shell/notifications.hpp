#pragma once
// Desktop notifications through the freedesktop Notifications service on the session bus.
#include <cstdint>
#include <string>

#include "support/expected.hpp"

namespace zoravik::shell {

inline constexpr std::string_view kNotificationAppName = "Zoravik";

// Shows one notification; the service's id for it, or the bus error. Blocks the calling thread
// for the length of the call.
Result<std::uint32_t> notify_desktop(const std::string& title, const std::string& body);

}  // namespace zoravik::shell
