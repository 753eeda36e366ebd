#pragma once
// One connection of the tools service, and the registry through which a graceful shutdown
// reaches every open connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "tools_server/router.hpp"

namespace zoravik::tools_server {

class Session;

// How long one connection may leave the service waiting for its client.
struct ConnectionTimeouts {
  using Duration = std::chrono::steady_clock::duration;
  // Waiting for a next request (as nginx's keepalive_timeout).
  Duration idle_timeout = std::chrono::seconds(75);
  // For a begun request's head and body to arrive, and for an answer or a closing drain to make
  // progress (as nginx's client_header_timeout and send_timeout). A tool's own work has no limit
  // here: the tools bound it themselves.
  Duration transfer_timeout = std::chrono::seconds(60);
};

// The lowest descriptor a connection may not keep, under the soft limit `limit`: the top quarter
// of the limit is kept free for the tools' work (walks, files, rg's pipes).
inline std::size_t connection_descriptor_ceiling(std::size_t limit) {
  return limit - limit / 4;
}

// Bytes of a request held in the connection's buffer at once: the head (at most
// kMaxHeaderBytes) and bytes read ahead of the parser, or one chunk's size line with its
// extensions, or the trailer. A body goes to its own string, bounded by kMaxBodyBytes.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr std::size_t kMaxBufferedBytes = 64 * 1024;

// The open connections of one service and how many of them each event loop serves. Thread-safe.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  ConnectionRegistry(asio::any_io_executor executor, std::size_t loop_count,
                     ConnectionTimeouts timeouts = {})
      : timeouts_(timeouts),
        open_per_loop_(loop_count, 0),
        held_alone_(loop_count, 0),
        all_closed_(executor, 1) {}

  const ConnectionTimeouts& timeouts() const { return timeouts_; }

  // Loops are filled up to kConnectionsPerLoop before another one is woken, then the quietest
  // takes the next: a loop that sleeps between the requests of a handful of connections pays a
  // wake-up for almost every request, while the page's one connection has a loop to itself. The
  // claimed loop counts from now on as serving one more; the session that runs there gives it
  // back when it ends.
  static constexpr std::size_t kConnectionsPerLoop = 8;
  std::size_t claim_loop();
  // Undoes a claim whose connection never reached a session.
  void give_back_loop(std::size_t loop);
  // Closes `loop` to new connections while its one connection works on it, if it has only that
  // one and another loop stays open; false otherwise. Undone by release_alone().
  bool hold_alone(std::size_t loop);
  void release_alone(std::size_t loop);
  // Each call is undone by one remove(). False once shutting down: the session is then not served.
  bool add(Session& session);
  void remove(Session& session);
  // Tells every connection to finish: idle ones close now, busy ones after their answer.
  void shut_down();
  bool shutting_down() const { return shutting_down_.load(); }
  // Completes once shut_down() was called and the last connection has ended.
  asio::awaitable<void> wait_until_all_closed();

 private:
  // Runs on the session's own executor; the session may have ended in the meantime.
  void notify_shutdown(Session* session);

  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  const ConnectionTimeouts timeouts_;
  mutable std::mutex mutex_;
  std::unordered_set<Session*> sessions_;
  std::vector<std::size_t> open_per_loop_;
  std::vector<char> held_alone_;  // per loop: closed to new connections (hold_alone)
  std::atomic<bool> shutting_down_{false};
  Signal all_closed_;
};

// Serves one accepted connection, request after request, until the client leaves or the service
// shuts down. Everything the connection uses lives in this coroutine's frame, so it stays valid for
// as long as the connection is served, however late the coroutine starts. The socket's executor
// must run one handler at a time (a loop of one thread, or a strand); `loop` is what
// ConnectionRegistry::claim_loop() gave for it.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const ToolsRouter> router,
                                       std::shared_ptr<ConnectionRegistry> registry,
                                       std::size_t loop);

// The state of one connection; lives inside serve_connection's frame.
class Session {
 public:
  Session(asio::ip::tcp::socket socket, std::shared_ptr<const ToolsRouter> router,
          std::shared_ptr<ConnectionRegistry> registry, std::size_t loop);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run();
  // Called on the session's executor at shutdown.
  void on_shutdown();
  asio::any_io_executor executor() { return socket_.get_executor(); }
  std::size_t loop() const { return loop_; }

 private:
  using Parser = http::request_parser<http::string_body>;
  using Clock = std::chrono::steady_clock;

  // What the connection waits for; the watch closes it when the wait outlasts its limit.
  enum class Phase : std::uint8_t {
    Idle,       // the next request's first byte
    Receiving,  // the rest of a begun request
    Working,    // a tool (no limit of ours)
    Sending,    // the client to take the answer, or the close to be seen
  };
  void enter(Phase phase);
  asio::awaitable<void> serve_then_end_watch();
  asio::awaitable<void> watch();
  std::optional<Clock::time_point> deadline() const;

  asio::awaitable<void> serve();
  // Reads a request's head: waiting idle for its first byte when none is here yet.
  asio::awaitable<boost::system::error_code> read_head(Parser& parser);
  // Reads and throws away a body that no handler read, so the next request on the connection is
  // found where it begins.
  enum class Discarded : std::uint8_t {
    Skipped,
    Kept,       // too large, or a client still waiting to be told to send it: the connection ends
    Malformed,  // the body's framing is broken or over the buffer's bound: refused, then ends
  };
  asio::awaitable<Discarded> discard_unread_body(Parser& parser);
  // Reads the rest of the request (its body), at once when its bytes are already here, else
  // waiting for the socket.
  asio::awaitable<boost::system::error_code> read_rest(Parser& parser);
  // Writes a message, at once when the socket takes it whole, else waiting for the socket.
  template <class Message>
  asio::awaitable<boost::system::error_code> write(Message& message);
  // Sends a last answer; unread_input: bytes of the request may still be coming.
  asio::awaitable<void> send_and_close(Response response, bool unread_input);
  asio::awaitable<void> drain_before_close();
  void close();

  class Tenancy final : public LoopTenancy {
   public:
    Tenancy(ConnectionRegistry& registry, std::size_t loop) : registry_(registry), loop_(loop) {}
    bool hold_alone() const override { return registry_.hold_alone(loop_); }
    void release() const override { registry_.release_alone(loop_); }

   private:
    ConnectionRegistry& registry_;
    std::size_t loop_;
  };

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const ToolsRouter> router_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::size_t loop_;
  Tenancy tenancy_;
  bool registered_ = false;
  boost::beast::flat_buffer buffer_{kMaxBufferedBytes};
  bool idle_ = false;
  Phase phase_ = Phase::Idle;
  Clock::time_point phase_since_ = Clock::now();
  bool served_ = false;
  asio::steady_timer watch_timer_;
};

}  // namespace zoravik::tools_server
