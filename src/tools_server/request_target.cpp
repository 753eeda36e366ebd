/*
 * Splits a request target into its path and authority, and checks that a head names exactly one
 * place. authority_start decides the form: a leading '/' means origin-form, and otherwise whatever
 * follows "://" is the authority.
 */
#include "tools_server/request_target.hpp"

#include <iterator>

#include "tools_server/origin_policy.hpp"

namespace zoravik::tools_server {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kSchemeEnd = "://";

std::size_t count(const http::request_header<>& head, http::field field) {
  const auto range = head.equal_range(field);
  return static_cast<std::size_t>(std::distance(range.first, range.second));
}

// Where the authority of an absolute-form target begins, or npos for an origin-form target.
std::size_t authority_start(std::string_view target) {
  if (target.starts_with('/')) return std::string_view::npos;
  const std::size_t scheme_end = target.find(kSchemeEnd);
  // A target with neither a leading '/' nor "://", such as "*", yields npos and is treated as
  // origin-form. target_path then returns it up to any '?'.
  return scheme_end == std::string_view::npos ? scheme_end : scheme_end + kSchemeEnd.size();
}

}  // namespace

std::string_view target_path(std::string_view target) {
  if (const std::size_t start = authority_start(target); start != std::string_view::npos) {
    const std::size_t path_start = target.find('/', start);
    target =
        path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> target_authority(std::string_view target) {
  const std::size_t start = authority_start(target);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = target.find_first_of("/?#", start);
  return target.substr(start, end == std::string_view::npos ? end : end - start);
}

bool is_unambiguously_addressed(const http::request_header<>& head) {
  const std::size_t hosts = count(head, http::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return false;
  if (count(head, http::field::origin) > 1) return false;
  const auto authority = target_authority(head.target());
  return !authority || is_loopback_host(*authority);
}

}  // namespace zoravik::tools_server
