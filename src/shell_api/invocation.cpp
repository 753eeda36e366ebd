/*
 * Produces page-command argument errors. string_arg finds the named key in the args object and
 * returns either its string or a text naming a missing key or a wrong type, where found_kind
 * describes the value found. missing_state_error formats the text for a shared state that was
 * never registered.
 */
#include <fmt/format.h>

#include "shell_api/shell_api.hpp"

namespace zoravik::shell {
namespace {

// Describes a wrong value: 3 gives "integer `3`", 2.5 gives "floating point `2.5`"; strings and
// other kinds fall to dump, which keeps a string's quotes.
std::string found_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return value.dump();
  }
}

}  // namespace

Result<std::string> Invocation::string_arg(std::string_view name) const {
  const auto& all = args();
  const std::string key(name);
  // Args that are not an object are reported as a missing key, not as a wrong type.
  if (!all.is_object() || !all.contains(key)) {
    return unexpected(
        fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                    name, command()));
  }
  const auto& value = all.at(key);
  if (!value.is_string()) {
    return unexpected(
        fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", name,
                    command(), found_kind(value)));
  }
  return value.get<std::string>();
}

std::string Invocation::missing_state_error(std::string_view argument) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      argument, command());
}

}  // namespace zoravik::shell
