#pragma once
// Who may talk to the tools service from a browser. The service reads the user's files, so a
// page from an arbitrary site must not be able to read its answers (cross-origin reads), nor reach
// it under a name of its own that resolves to the loopback address (DNS rebinding).
#include <optional>
#include <string>
#include <string_view>

namespace zoravik::tools_server {

// The value for "access-control-allow-origin", or nothing when the request is refused (403).
// No origin: "*" (clients that are not browsers). A loopback origin (http or https on 127.0.0.1,
// localhost or [::1], any port): that origin. Anything else: refused.
std::optional<std::string> allowed_origin(std::optional<std::string_view> origin);

// A Host header naming 127.0.0.1, localhost or [::1], with or without a port.
bool is_loopback_host(std::string_view host);

}  // namespace zoravik::tools_server
