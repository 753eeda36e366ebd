#pragma once
#include <optional>
#include <string>

#include "support/app_version.hpp"
#include "support/guarded.hpp"

namespace zoravik::updater {

struct UpdateStatus {
  bool checking = false;
  bool available = false;
  std::string current{APP_VERSION};
  std::optional<std::string> latest;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  std::optional<std::string> error;

  bool operator==(const UpdateStatus&) const = default;
};

// Compact JSON, all seven keys in declaration order, absent fields as null.
std::string to_json(const UpdateStatus& status);

// The one process-wide status behind a reader-writer lock.
struct SharedUpdateStatus {
  RwGuarded<UpdateStatus> status;
};

}  // namespace zoravik::updater
