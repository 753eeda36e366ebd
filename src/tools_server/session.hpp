#pragma once
// One connection of the tools service, and the registry through which a graceful shutdown
// reaches every open connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "tools_server/router.hpp"

namespace zoravik::tools_server {

class Session;

// The open connections of one service. Thread-safe.
class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(asio::any_io_executor executor) : all_closed_(executor, 1) {}

  // False once shutting down: the connection is then not served.
  bool add(const std::shared_ptr<Session>& session);
  void remove(const Session* session);
  // Tells every connection to finish: idle ones close now, busy ones after their answer.
  void shut_down();
  bool shutting_down() const { return shutting_down_.load(); }
  // Completes once shut_down() was called and the last connection has ended.
  asio::awaitable<void> wait_until_all_closed();

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mutex_;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions_;
  std::atomic<bool> shutting_down_{false};
  Signal all_closed_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The socket's executor must be a strand: the session's steps and the shutdown notice are
  // serialized on it.
  Session(asio::ip::tcp::socket socket, std::shared_ptr<const ToolsRouter> router,
          std::shared_ptr<ConnectionRegistry> registry)
      : socket_(std::move(socket)), router_(std::move(router)), registry_(std::move(registry)) {}

  // Serves requests one after the other until the client leaves or the service shuts down.
  asio::awaitable<void> run();
  // Posted to the session's strand at shutdown.
  void on_shutdown();
  asio::any_io_executor executor() { return socket_.get_executor(); }

 private:
  asio::awaitable<void> serve();
  // Sends a last answer; unread_input: bytes of the request may still be coming.
  asio::awaitable<void> send_and_close(Response response, bool unread_input);
  asio::awaitable<void> drain_before_close();
  void close();

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const ToolsRouter> router_;
  std::shared_ptr<ConnectionRegistry> registry_;
  boost::beast::flat_buffer buffer_;
  bool idle_ = false;
};

}  // namespace zoravik::tools_server
