/*
 * Checks Host headers and Origin values against three loopback names, ignoring case, with an
 * optional numeric port. allowed_origin strips an http or https scheme and then applies the same
 * authority rule that is_loopback_host uses.
 */
#include "tools_server/origin_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace zoravik::tools_server {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"127.0.0.1", "localhost", "[::1]"};
constexpr std::string_view kAnyOrigin = "*";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_port(std::string_view text) {
  // The value is not checked: "99999" passes, while "" and "80a" do not.
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "name" or "name:port" where name is one of the loopback names.
bool is_loopback_authority(std::string_view authority) {
  const std::string text = lower(authority);
  for (std::string_view name : kLoopbackNames) {
    // "localhost:4312" matches "localhost" and leaves ":4312", which is a port.
    // "localhost.example" leaves ".example" and fails.
    if (!std::string_view(text).starts_with(name)) continue;
    const std::string_view rest = std::string_view(text).substr(name.size());
    if (rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)))) return true;
  }
  return false;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return is_loopback_authority(host);
}

std::optional<std::string> allowed_origin(std::optional<std::string_view> origin) {
  if (!origin) return std::string(kAnyOrigin);
  const std::string text = lower(*origin);
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (std::string_view(text).starts_with(scheme) &&
        is_loopback_authority(std::string_view(text).substr(scheme.size()))) {
      // The origin is echoed as the client sent it, not lowercased.
      return std::string(*origin);
    }
  }
  return std::nullopt;
}

}  // namespace zoravik::tools_server
