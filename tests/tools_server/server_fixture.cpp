/*
 * Runs the tools service inside the test process and gives tests two ways to reach it.
 * RunningServer owns a runtime and binds a loopback acceptor on port 0, then spawns
 * serve_tools_server with the receiving end of a oneshot channel; shut_down either sends on the
 * sender or just drops it. The destructor shuts down, waits for the served future and stops the
 * runtime. curl and curl_all run the curl program with -i and split its output into HttpReply
 * values with parse_replies. exchange writes raw bytes on its own socket and reads until the
 * server ends the connection. echo_handlers answers each tool with its own request, optionally
 * holding the search at a Gate.
 */
#include "server_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/process.hpp"

namespace zoravik::tools_server::testing {

// Marks the arrival, then suspends until the channel's receive completes. Its error is captured
// and ignored, so the handler resumes whether a value arrives or the receive fails.
asio::awaitable<void> Gate::pass() {
  arrived_.set_value();
  boost::system::error_code ignored;
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
}

// With a null gate the search answers at once. With a gate it waits in pass until the test opens
// it.
ToolHandlers echo_handlers(std::shared_ptr<Gate> search_gate) {
  ToolHandlers handlers;
  handlers.read_file = [](tools::ReadFileRequest r,
                          const LoopTenancy&) -> asio::awaitable<ToolAnswer> {
    nlohmann::json out;
    out["path"] = r.path;
    out["ok"] = true;
    out["root"] = r.root;
    out["binary"] = r.binary;
    co_return out;
  };
  handlers.glob_scan = [](tools::GlobScanRequest r,
                          const LoopTenancy&) -> asio::awaitable<nlohmann::json> {
    co_return nlohmann::json{{"pattern", r.pattern}, {"limit", r.limit}, {"ok", true}};
  };
  handlers.ripgrep_search = [search_gate](tools::RipgrepRequest r,
                                          const LoopTenancy&) -> asio::awaitable<nlohmann::json> {
    if (search_gate) co_await search_gate->pass();
    // The single hit's line is the query itself, so tests can see which request was answered.
    nlohmann::json hit{{"path", "a.txt"}, {"line_number", 1}, {"line", r.query}};
    co_return nlohmann::json{{"ok", true}, {"truncated", false}, {"data", {hit}}};
  };
  return handlers;
}

RunningServer::RunningServer(ToolHandlers handlers, ConnectionTimeouts timeouts) {
  start(build_tools_router(std::move(handlers)), timeouts);
}

RunningServer::RunningServer() {
  start(build_tools_router(runtime_.blocking_pool()));
}

RunningServer::RunningServer(tools::RgSettings rg_settings) {
  start(build_tools_router(runtime_.blocking_pool(), std::move(rg_settings)));
}

// The acceptor is bound to port 0 and the chosen port is read before the acceptor is moved into
// the coroutine; after the move this object can no longer reach it. The sender is stored first so
// that shut_down can always find it.
void RunningServer::start(std::shared_ptr<const ToolsRouter> router, ConnectionTimeouts timeouts) {
  auto [sender, receiver] = rt::oneshot_channel(runtime_.executor());
  sender_.emplace(std::move(sender));
  asio::ip::tcp::acceptor listener(asio::make_strand(runtime_.io()),
                                   {asio::ip::make_address("127.0.0.1"), 0});
  port_ = listener.local_endpoint().port();
  served_ = asio::co_spawn(runtime_.io(),
                           serve_tools_server(runtime_, std::move(listener), std::move(router),
                                              std::move(receiver), timeouts),
                           asio::use_future);
}

// Stops in order: signal the service, wait up to 10 seconds for it to finish serving, then shut
// the runtime down.
RunningServer::~RunningServer() {
  shut_down();
  wait_served(std::chrono::seconds(10));
  runtime_.shutdown();
}

std::string RunningServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns at once on a second call, because sender_ is reset after the first.
void RunningServer::shut_down(bool drop_instead) {
  if (!sender_) return;
  if (!drop_instead) sender_->send();
  sender_.reset();
}

// False when no server was started, or when it has not finished within the limit.
bool RunningServer::wait_served(std::chrono::seconds limit) {
  return served_.valid() && served_.wait_for(limit) == std::future_status::ready;
}

// Returns the first value of a lower-case header name, or "" when the header is absent.
std::string HttpReply::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() || it->second.empty() ? "" : it->second.front();
}

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Splits curl -i output into replies: head, blank line, then content-length bytes of body.
std::vector<HttpReply> parse_replies(const std::string& out, bool head_only) {
  std::vector<HttpReply> replies;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t head_end = out.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::istringstream head(out.substr(pos, head_end - pos));
    HttpReply reply;
    std::string line;
    std::getline(head, line);
    // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" gives 404.
    reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
    while (std::getline(head, line)) {
      // getline leaves the '\r' of each CRLF line, and this drops it.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // Only leading spaces are removed, and header names are lowered, so lookups must use lower
      // case.
      value.erase(0, value.find_first_not_of(' '));
      reply.headers[lower(line.substr(0, colon))].push_back(value);
    }
    pos = head_end + 4;
    std::size_t length = 0;
    // A reply to -I has a content-length but no body bytes, so nothing is consumed. A reply
    // without content-length gets an empty body, and whatever follows is parsed as the next head.
    if (!head_only && reply.has("content-length"))
      length = std::stoul(reply.header("content-length"));
    reply.body = out.substr(pos, length);
    pos += length;
    replies.push_back(std::move(reply));
  }
  return replies;
}

}  // namespace

CurlRun run_curl(std::vector<std::string> args) {
  platform::Command command;
  command.program = "curl";
  // The time cap comes before the caller's arguments. stdin is null, so curl never waits on input;
  // if curl cannot be started, the failure is recorded and the output is empty.
  command.args = {"--max-time", "30"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.stdin_mode = platform::Stdio::Null;
  auto run = platform::run_captured(command);
  if (!run) {
    ADD_FAILURE() << "curl did not run: " << run.error();
    return {};
  }
  return {std::move(run->stdout_bytes), std::move(run->stderr_bytes)};
}

std::vector<HttpReply> curl_all(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-sS", "-i"};
  full.insert(full.end(), args.begin(), args.end());
  // head_only is set when the caller passed -I, so parse_replies takes no body bytes.
  const bool head_only = std::find(args.begin(), args.end(), "-I") != args.end();
  return parse_replies(run_curl(std::move(full)).out, head_only);
}

RawExchange exchange(unsigned short port, std::string_view bytes) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(bytes));
  RawExchange result;
  // Only a guard against a test that would hang; no timing is asserted.
  asio::steady_timer guard(io, std::chrono::seconds(20));
  // After 20 seconds the read is cancelled, which leaves closed false. io.run returns once both
  // handlers have run, because each cancels the other.
  guard.async_wait([&](const boost::system::error_code& error) {
    if (!error) socket.cancel();
  });
  asio::async_read(socket, asio::dynamic_buffer(result.received),
                   [&](const boost::system::error_code& error, std::size_t) {
                     result.closed =
                         error == asio::error::eof || error == asio::error::connection_reset;
                     guard.cancel();
                   });
  io.run();
  result.replies = parse_replies(result.received, false);
  return result;
}

// Returns the last reply curl printed, so any earlier heads in the same output do not count. With
// no reply at all, it records a failure and returns an empty HttpReply.
HttpReply curl(const std::vector<std::string>& args) {
  auto replies = curl_all(args);
  if (replies.empty()) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  return replies.back();
}

}  // namespace zoravik::tools_server::testing
