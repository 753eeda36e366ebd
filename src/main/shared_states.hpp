#pragma once
#include <string>

#include "support/guarded.hpp"

namespace zoravik {

// What closing the main window does: "tray" (hide it) or "close" (quit). Only these two values
// are ever stored.
struct SharedCloseBehavior {
  Guarded<std::string> value{"tray"};
};

inline constexpr std::string_view kCloseBehaviorTray = "tray";
inline constexpr std::string_view kCloseBehaviorClose = "close";

}  // namespace zoravik
