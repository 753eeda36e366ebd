#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zoravik::updater {

// The registered reason phrase of a status code (RFC 9110 and the IANA registry), if any.
std::optional<std::string_view> standard_reason(int code);

// The reason to show for a response: the server's own phrase when it sent one that differs from
// the standard phrase, else the standard phrase, else "<unknown status code>".
std::string displayed_reason(int code, std::string_view server_phrase);

}  // namespace zoravik::updater
