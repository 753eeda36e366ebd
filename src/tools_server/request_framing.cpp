/*
 * Splits the Transfer-Encoding headers into codings and accepts a request only when it is HTTP/1.1
 * and "chunked" is its last and only coding. framing_refusal is the entry point, and the two
 * helpers serve it.
 */
#include "tools_server/request_framing.hpp"

#include <boost/beast/core/string.hpp>

#include <string_view>
#include <vector>

namespace zoravik::tools_server {
namespace {

namespace http = boost::beast::http;

std::string_view trim_whitespace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The codings of every Transfer-Encoding line, in order; empty list elements are no codings.
std::vector<std::string_view> transfer_codings(const http::request_header<>& head) {
  std::vector<std::string_view> codings;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (true) {
      // When find returns npos, substr takes the rest of the line and the loop ends after this
      // element. So "gzip, ,chunked" yields gzip and chunked.
      const std::size_t comma = rest.find(',');
      const std::string_view coding = trim_whitespace(rest.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings;
}

}  // namespace

std::optional<http::status> framing_refusal(const http::request_header<>& head) {
  if (head.find(http::field::transfer_encoding) == head.end()) return std::nullopt;
  // HTTP/1.0 has no transfer codings: such a message's framing is faulty (RFC 9112 section 6.1).
  if (head.version() < 11) return http::status::bad_request;
  const auto codings = transfer_codings(head);
  // Codings from every header line are joined in order. A line "gzip" followed by a line "chunked"
  // counts as gzip, chunked, which ends in chunked but has two codings, so the answer is 501. A
  // list of only commas gives 400.
  if (codings.empty() || !boost::beast::iequals(codings.back(), "chunked")) {
    return http::status::bad_request;
  }
  if (codings.size() > 1) return http::status::not_implemented;
  return std::nullopt;
}

}  // namespace zoravik::tools_server
