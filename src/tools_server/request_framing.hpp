#pragma once
// Where a request's body ends, as RFC 9112 section 6 reads its Transfer-Encoding: a reading that
// could differ from a proxy's or the client's is refused, since the bytes after the body would
// then be taken for another request.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <optional>

namespace zoravik::tools_server {

// Nothing when the head frames its body unambiguously: without Transfer-Encoding, or in HTTP/1.1
// with "chunked" as the one coding. Otherwise the status to answer before closing: 400 when the
// body's end cannot be found (the last coding is not chunked, or HTTP/1.0 names a coding at all),
// 501 when chunked follows a coding this service does not decode.
std::optional<boost::beast::http::status> framing_refusal(
    const boost::beast::http::request_header<>& head);

}  // namespace zoravik::tools_server
