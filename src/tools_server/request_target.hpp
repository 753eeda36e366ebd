#pragma once
// Where a request is addressed: the path of its target, and whether its Host, Origin and target
// name one place without ambiguity.
#include <boost/beast/http/message.hpp>

#include <optional>
#include <string_view>

namespace zoravik::tools_server {

// The path of a request target: the query is ignored, an absolute form loses its scheme and
// authority.
std::string_view target_path(std::string_view target);

// The authority of an absolute-form target ("http://127.0.0.1:4312/health"); nothing for any other
// form.
std::optional<std::string_view> target_authority(std::string_view target);

// RFC 9112 section 3.2: an HTTP/1.1 request carries exactly one Host, no request carries more than
// one, and an absolute-form target's authority passes the same loopback rule as a Host. A second
// Origin is refused as well: the two could be read differently by us and by a proxy in front.
bool is_unambiguously_addressed(const boost::beast::http::request_header<>& head);

}  // namespace zoravik::tools_server
