#pragma once
// The route table of the tools service with its cross-origin layer: what to answer for one
// request, given its head and a way to receive its body.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "tools/requests.hpp"

namespace zoravik::tools_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using RequestHead = http::request_header<>;
using Response = http::response<http::string_body>;

// Request bodies are buffered whole up to this size; a body of exactly this size is accepted.
inline constexpr std::size_t kMaxBodyBytes = 2'097'152;

struct BodyRead {
  enum class Outcome { Received, TooLarge, Failed };
  Outcome outcome = Outcome::Received;
  std::string body;   // when received
  std::string error;  // when failed: the transport's text
};
// Receives the body of the current request, at most `limit` bytes.
using BodyReader = std::function<asio::awaitable<BodyRead>(std::size_t limit)>;

// A tool's answer: its response record, or that record already written as the envelope writes it
// (compact, keys sorted), for answers too large to hold twice.
struct WrittenAnswer {
  std::string body;
};
using ToolAnswer = std::variant<nlohmann::json, WrittenAnswer>;

// Whether a tool may do its blocking work on the connection's own event loop: only while no other
// connection is served there, or could be. That spares a lone connection (the page's) two thread
// hand-offs per request; otherwise the work belongs on the blocking pool.
class LoopTenancy {
 public:
  virtual ~LoopTenancy() = default;
  // True when the connection is alone on its loop; the loop then takes no new connection until
  // release(). False when another connection could wait for the work.
  virtual bool hold_alone() const = 0;
  virtual void release() const = 0;
};

// The three tools, each taking its request record and answering with its response record as JSON.
struct ToolHandlers {
  std::function<asio::awaitable<ToolAnswer>(tools::ReadFileRequest, const LoopTenancy&)> read_file;
  std::function<asio::awaitable<nlohmann::json>(tools::GlobScanRequest, const LoopTenancy&)>
      glob_scan;
  std::function<asio::awaitable<nlohmann::json>(tools::RipgrepRequest, const LoopTenancy&)>
      ripgrep_search;
};

// Immutable once built; shared by every connection.
class ToolsRouter {
 public:
  explicit ToolsRouter(ToolHandlers handlers);

  // The whole answer, headers and body, except the version and the connection header, which
  // belong to the connection.
  asio::awaitable<Response> handle(const RequestHead& head, const BodyReader& read_body,
                                   const LoopTenancy& tenancy) const;

 private:
  asio::awaitable<Response> route(const RequestHead& head, const BodyReader& read_body,
                                  const LoopTenancy& tenancy) const;
  ToolHandlers handlers_;
  Response health_;  // the same for every request: built once
};

struct HealthResponse {
  bool ok = true;
  std::string version;
};

// Compact JSON, keys in declaration order: {"ok":true,"version":"0.0.3"}.
void write_health_response(const HealthResponse& health, std::string& out);
// 200, application/json, the health body.
Response handle_health();
// A tool's response record: 200, application/json, compact, object keys sorted by their bytes.
Response tool_envelope(const nlohmann::json& record);
Response tool_envelope(ToolAnswer answer);

}  // namespace zoravik::tools_server
