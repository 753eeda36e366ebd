#include "updater/update_status.hpp"

#include <nlohmann/json.hpp>

namespace zoravik::updater {

std::string to_json(const UpdateStatus& status) {
  nlohmann::ordered_json out;
  const auto optional = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  out["checking"] = status.checking;
  out["available"] = status.available;
  out["current"] = status.current;
  out["latest"] = optional(status.latest);
  out["url"] = optional(status.url);
  out["notes"] = optional(status.notes);
  out["error"] = optional(status.error);
  // Texts come from a manifest that was checked for UTF-8; replacing keeps the writer total anyway.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zoravik::updater
