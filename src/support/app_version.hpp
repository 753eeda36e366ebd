#pragma once
#include <string_view>

namespace zoravik {
// The running version: the one definition for the whole program.
inline constexpr std::string_view APP_VERSION = "0.0.3";
}  // namespace zoravik
