/*
 * Answers one request. handle applies the origin and host check, answers OPTIONS preflights
 * itself, and otherwise hands the request to route; it then stamps the allowed origin and Vary on
 * whatever comes back. route picks the health answer or one of three tools by path and method.
 * run_tool checks the content type, reads the body through the connection's BodyReader, parses it
 * and calls the tool's handler. Every response is built as HTTP/1.1 and sized with
 * prepare_payload, and tool answers go through tool_envelope.
 */
#include "tools_server/router.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "support/app_version.hpp"
#include "tools_server/content_type.hpp"
#include "tools_server/origin_policy.hpp"
#include "tools_server/request_target.hpp"

namespace zoravik::tools_server {
namespace {

constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kGlobScanPath = "/api/v1/glob_scan";
constexpr std::string_view kReadFilePath = "/api/v1/read_file";
constexpr std::string_view kRipgrepPath = "/api/v1/ripgrep_search";
constexpr std::string_view kHealthAllow = "GET,HEAD";
constexpr std::string_view kToolAllow = "POST";

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// Sent on refusals too. The answer depends on these request headers, so a cache must not reuse one
// origin's answer for another.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kAnyValue = "*";

constexpr std::string_view kUnsupportedMediaType =
    "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBufferFailure = "Failed to buffer the request body: {}";
constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";
constexpr std::string_view kSyntaxFailure = "Failed to parse the request body as JSON: {}";
constexpr std::string_view kDataFailure =
    "Failed to deserialize the JSON body into the target type: {}";

Response empty_response(http::status status) {
  Response response{status, 11};
  response.prepare_payload();
  return response;
}

Response text_response(http::status status, std::string text) {
  Response response{status, 11};
  response.set(http::field::content_type, kTextType);
  response.body() = std::move(text);
  response.prepare_payload();
  return response;
}

// The methods a path takes (its "allow" header), or nothing for an unknown path.
std::optional<std::string_view> allowed_methods(std::string_view path) {
  if (path == kHealthPath) return kHealthAllow;
  if (path == kGlobScanPath || path == kReadFilePath || path == kRipgrepPath) return kToolAllow;
  return std::nullopt;
}

std::optional<std::string_view> single_header(const RequestHead& head, http::field field) {
  const auto range = head.equal_range(field);
  if (range.first == range.second) return std::nullopt;
  // Only the first line of a repeated field is read here.
  return std::string_view(range.first->value().data(), range.first->value().size());
}

// Reads a tool's request record from the body and runs the tool.
template <class Request, class Parse, class Handler>
asio::awaitable<Response> run_tool(const RequestHead& head, const BodyReader& read_body,
                                   Parse parse, const Handler& handler,
                                   const LoopTenancy& tenancy) {
  // The content type is checked before the body is read, so a wrong type is answered without
  // waiting for the body.
  const auto content_type = single_header(head, http::field::content_type);
  if (!content_type || !is_json_content_type(*content_type)) {
    co_return text_response(http::status::unsupported_media_type,
                            std::string(kUnsupportedMediaType));
  }
  // The reader refuses a declared length above the limit before reading anything. TooLarge becomes
  // 413, and a transport failure becomes 400 with the transport's text.
  BodyRead body = co_await read_body(kMaxBodyBytes);
  switch (body.outcome) {
    case BodyRead::Outcome::Received:
      break;
    case BodyRead::Outcome::TooLarge:
      co_return text_response(http::status::payload_too_large,
                              fmt::format(fmt::runtime(kBufferFailure), kLengthLimitExceeded));
    case BodyRead::Outcome::Failed:
      co_return text_response(http::status::bad_request,
                              fmt::format(fmt::runtime(kBufferFailure), body.error));
  }
  auto request = parse(body.body);
  if (!request) {
    const json::ReadError& error = request.error();
    // Broken JSON gives 400. Valid JSON that does not fit the request record gives 422.
    if (error.kind == json::ErrorClass::Syntax) {
      co_return text_response(http::status::bad_request,
                              fmt::format(fmt::runtime(kSyntaxFailure), error.text));
    }
    co_return text_response(http::status::unprocessable_entity,
                            fmt::format(fmt::runtime(kDataFailure), error.text));
  }
  co_return tool_envelope(co_await handler(std::move(*request), tenancy));
}

}  // namespace

void write_health_response(const HealthResponse& health, std::string& out) {
  nlohmann::ordered_json value;
  value["ok"] = health.ok;
  value["version"] = health.version;
  out += value.dump();
}

Response handle_health() {
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, kJsonType);
  write_health_response(HealthResponse{true, std::string(APP_VERSION)}, response.body());
  response.prepare_payload();
  return response;
}

Response tool_envelope(const nlohmann::json& record) {
  // An indent of -1 writes compact output. error_handler_t::replace writes invalid UTF-8 in
  // strings as U+FFFD instead of throwing.
  return tool_envelope(
      WrittenAnswer{record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

Response tool_envelope(ToolAnswer answer) {
  // A record is written out and comes back through this overload as a WrittenAnswer, whose body
  // moves straight into the response.
  if (auto* record = std::get_if<nlohmann::json>(&answer)) return tool_envelope(*record);
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, kJsonType);
  response.body() = std::move(std::get<WrittenAnswer>(answer).body);
  response.prepare_payload();
  return response;
}

ToolsRouter::ToolsRouter(ToolHandlers handlers)
    : handlers_(std::move(handlers)), health_(handle_health()) {}

asio::awaitable<Response> ToolsRouter::handle(const RequestHead& head, const BodyReader& read_body,
                                              const LoopTenancy& tenancy) const {
  // Requests from foreign pages, or sent under a foreign host name, reach nothing.
  const auto host = single_header(head, http::field::host);
  const auto origin = allowed_origin(single_header(head, http::field::origin));
  // A missing Host, allowed in HTTP/1.0, passes here, but a Host that is present must be loopback.
  // Refusals carry no allow-origin header.
  if ((host && !is_loopback_host(*host)) || !origin) {
    Response refused = empty_response(http::status::forbidden);
    refused.set(http::field::vary, kVary);
    co_return refused;
  }

  Response response;
  // Preflights for any path, known or not, are answered with wildcards and read no body. The Allow
  // header is added only when the path is known.
  if (head.method() == http::verb::options) {
    response = empty_response(http::status::ok);
    response.set(http::field::access_control_allow_methods, kAnyValue);
    response.set(http::field::access_control_allow_headers, kAnyValue);
    if (const auto allow = allowed_methods(target_path(head.target()))) {
      response.set(http::field::allow, *allow);
    }
  } else {
    response = co_await route(head, read_body, tenancy);
  }
  // Every answer that passed the check, including a 404 or 405 from route, carries the origin.
  // That is "*" when there is no Origin header, or else the origin itself.
  response.set(http::field::access_control_allow_origin, *origin);
  response.set(http::field::vary, kVary);
  co_return response;
}

asio::awaitable<Response> ToolsRouter::route(const RequestHead& head, const BodyReader& read_body,
                                             const LoopTenancy& tenancy) const {
  const std::string_view path = target_path(head.target());
  const auto allow = allowed_methods(path);
  // An unknown path answers 404 for every method, before the method is looked at.
  if (!allow) co_return empty_response(http::status::not_found);

  const http::verb method = head.method();
  if (path == kHealthPath) {
    if (method == http::verb::get) co_return health_;
    if (method == http::verb::head) {
      Response response = health_;
      // This is a copy, since health_ is shared by every connection and must stay intact.
      response.body().clear();  // content-length stays that of the GET body
      co_return response;
    }
  } else if (method == http::verb::post) {
    if (path == kReadFilePath) {
      co_return co_await run_tool<tools::ReadFileRequest>(
          head, read_body, tools::parse_read_file_request, handlers_.read_file, tenancy);
    }
    if (path == kGlobScanPath) {
      co_return co_await run_tool<tools::GlobScanRequest>(
          head, read_body, tools::parse_glob_scan_request, handlers_.glob_scan, tenancy);
    }
    // After the two paths above, the only POST path allowed_methods admits is the ripgrep one.
    co_return co_await run_tool<tools::RipgrepRequest>(
        head, read_body, tools::parse_ripgrep_request, handlers_.ripgrep_search, tenancy);
  }
  // Reached by a health path with a method other than GET or HEAD, or by a tool path with a method
  // other than POST. The Allow header lists the methods the path takes.
  Response refused = empty_response(http::status::method_not_allowed);
  refused.set(http::field::allow, *allow);
  co_return refused;
}

}  // namespace zoravik::tools_server
