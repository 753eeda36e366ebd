#pragma once
// A real tools service on a loopback port with fake tool handlers, and curl as its client.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "tools_server/tools_server.hpp"

namespace zoravik::tools_server::testing {

// Lets a test hold a tool handler inside its work until the test releases it.
class Gate {
 public:
  explicit Gate(asio::any_io_executor executor) : channel_(executor, 1) {}
  asio::awaitable<void> pass();  // announces the arrival, then waits for open()
  void wait_for_arrival() { arrived_future_.wait(); }
  void open() { channel_.try_send(boost::system::error_code{}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  std::promise<void> arrived_;
  std::shared_future<void> arrived_future_ = arrived_.get_future().share();
};

// Fake handlers that echo their request records, with keys in a scrambled order so the envelope's
// sorting shows; the search handler passes through `gate` when one is given.
ToolHandlers echo_handlers(std::shared_ptr<Gate> search_gate = nullptr);

class RunningServer {
 public:
  explicit RunningServer(ToolHandlers handlers, ConnectionTimeouts timeouts = {});
  // With the real tools.
  RunningServer();
  // With the real tools, rg found and run as `rg_settings` say.
  explicit RunningServer(tools::RgSettings rg_settings);
  ~RunningServer();

  unsigned short port() const { return port_; }
  std::string url(std::string_view path) const;
  rt::Runtime& runtime() { return runtime_; }
  // Fires the shutdown sender (or drops it).
  void shut_down(bool drop_instead = false);
  // True once the serve task has ended.
  bool wait_served(std::chrono::seconds limit);

 private:
  void start(std::shared_ptr<const ToolsRouter> router, ConnectionTimeouts timeouts = {});

  rt::Runtime runtime_{2, 2};
  std::optional<rt::OneShotSender> sender_;
  std::future<void> served_;
  unsigned short port_ = 0;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;  // first value, or ""
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Runs curl with exactly these arguments: its standard output and standard error.
struct CurlRun {
  std::string out;
  std::string err;
};
CurlRun run_curl(std::vector<std::string> args);

// Runs curl with -sS -i and these arguments; replies of several requests come back in order.
std::vector<HttpReply> curl_all(const std::vector<std::string>& args);
HttpReply curl(const std::vector<std::string>& args);

// Sends `bytes` on a new connection, then reads until the server closes it; a server that keeps it
// open past a generous guard time leaves `closed` false.
struct RawExchange {
  std::string received;
  std::vector<HttpReply> replies;
  bool closed = false;
};
RawExchange exchange(unsigned short port, std::string_view bytes);

}  // namespace zoravik::tools_server::testing
