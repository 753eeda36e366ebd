#include "tools_server/tools_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "logging/log.hpp"
#include "platform/descriptors.hpp"
#include "platform/platform.hpp"
#include "tools_server/session.hpp"

namespace zoravik::tools_server {
namespace {

using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kBindingLine = "Drav tools HTTP server binding on {}";
constexpr std::string_view kStartFailedLine = "Failed to start the Drav tools HTTP server: {}";
constexpr std::string_view kServeFailedLine = "Drav tools HTTP server failed: {}";
constexpr std::string_view kAcceptFailedLine = "accept error: {}";
// After an accept failure that is not the one connection's fault (out of descriptors...).
constexpr auto kAcceptRetryDelay = std::chrono::seconds(1);

std::string address_text(const tcp::endpoint& address) {
  const auto ip = address.address();
  return ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(address.port())
                    : ip.to_string() + ":" + std::to_string(address.port());
}

std::string error_text(const boost::system::error_code& error) {
  return platform::os_error_text(std::error_code(error.value(), std::system_category()));
}

// Failures that concern only the connection being accepted.
bool is_connection_error(const boost::system::error_code& error) {
  return error == asio::error::connection_refused || error == asio::error::connection_aborted ||
         error == asio::error::connection_reset;
}

// The accepted socket, moved onto `loop`: from here on every step of the connection runs on that
// loop's one thread. The accept itself stays on the listener's executor, so nothing pending there
// refers to a loop.
std::optional<tcp::socket> move_to_loop(tcp::socket socket, const tcp& protocol,
                                        asio::io_context& loop) {
  boost::system::error_code error;
  const auto handle = socket.release(error);
  if (error) return std::nullopt;
  tcp::socket moved(loop.get_executor());
  moved.assign(protocol, handle, error);
  if (!error) return moved;
  socket.assign(protocol, handle, error);  // so that it is closed as `socket` goes
  return std::nullopt;
}

asio::awaitable<void> accept_loop(rt::Runtime& runtime, tcp::acceptor& listener,
                                  std::shared_ptr<const ToolsRouter> router,
                                  std::shared_ptr<ConnectionRegistry> registry) {
  const tcp protocol = listener.local_endpoint().protocol();
  while (!registry->shutting_down()) {
    auto [error, socket] = co_await listener.async_accept(kNoThrow);
    if (registry->shutting_down() || error == asio::error::operation_aborted) break;
    if (error) {
      if (is_connection_error(error)) continue;
      log::error(log::target::kToolsServer, fmt::runtime(kAcceptFailedLine), error_text(error));
      asio::steady_timer pause(listener.get_executor(), kAcceptRetryDelay);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    // The system hands out the lowest free descriptor: one that lands in the reserve means that
    // every descriptor below it is taken. Closing such a connection at once keeps the top of the
    // limit for the tools' own work, so that idle connections cannot starve it.
    const auto ceiling = connection_descriptor_ceiling(platform::descriptor_limit());
    if (static_cast<std::size_t>(socket.native_handle()) >= ceiling) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const std::size_t loop = registry->claim_loop();
    auto moved = move_to_loop(std::move(socket), protocol, runtime.loop(loop));
    if (!moved) {
      registry->give_back_loop(loop);
      continue;
    }
    asio::co_spawn(runtime.loop(loop), serve_connection(std::move(*moved), router, registry, loop),
                   asio::detached);
  }
}

}  // namespace

std::shared_ptr<const ToolsRouter> build_tools_router(ToolHandlers handlers) {
  return std::make_shared<const ToolsRouter>(std::move(handlers));
}

asio::awaitable<void> tools_server_shutdown_signal(rt::OneShotReceiver shutdown) {
  co_await shutdown.wait();
}

asio::awaitable<void> serve_tools_server(rt::Runtime& runtime, tcp::acceptor listener,
                                         std::shared_ptr<const ToolsRouter> router,
                                         rt::OneShotReceiver shutdown) {
  co_await serve_tools_server(runtime, std::move(listener), std::move(router), std::move(shutdown),
                              ConnectionTimeouts{});
}

asio::awaitable<void> serve_tools_server(rt::Runtime& runtime, tcp::acceptor listener,
                                         std::shared_ptr<const ToolsRouter> router,
                                         rt::OneShotReceiver shutdown,
                                         ConnectionTimeouts timeouts) {
  const auto executor = listener.get_executor();
  auto shared_listener = std::make_shared<tcp::acceptor>(std::move(listener));
  auto registry = std::make_shared<ConnectionRegistry>(executor, runtime.loop_count(), timeouts);
  // The watcher closes the listener on the listener's own strand, which ends the accept loop.
  asio::co_spawn(
      executor,
      [](rt::OneShotReceiver receiver, std::shared_ptr<ConnectionRegistry> connections,
         std::shared_ptr<tcp::acceptor> to_close) -> asio::awaitable<void> {
        co_await tools_server_shutdown_signal(std::move(receiver));
        connections->shut_down();
        boost::system::error_code ignored;
        to_close->close(ignored);
      }(std::move(shutdown), registry, shared_listener),
      asio::detached);
  try {
    // On the listener's strand, so a close by the watcher has fully ended before the loop sees
    // its accept aborted: once serving ends, the port is free.
    co_await asio::co_spawn(executor, accept_loop(runtime, *shared_listener, router, registry),
                            asio::use_awaitable);
    co_await registry->wait_until_all_closed();
  } catch (const std::exception& e) {
    log::error(log::target::kToolsServer, fmt::runtime(kServeFailedLine), e.what());
  }
}

asio::awaitable<void> start_tools_server(rt::Runtime& runtime, tcp::endpoint address,
                                         rt::OneShotReceiver shutdown,
                                         std::shared_ptr<const ToolsRouter> router) {
  log::info(log::target::kToolsServer, fmt::runtime(kBindingLine), address_text(address));
  tcp::acceptor listener(asio::make_strand(runtime.io()));
  boost::system::error_code error;
  listener.open(address.protocol(), error);
  // As the usual runtimes do on POSIX, so a restart does not wait for old connections' TIME_WAIT;
  // a port that another program listens on still fails to bind.
  if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) listener.bind(address, error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    router.reset();
    log::error(log::target::kApp, fmt::runtime(kStartFailedLine), error_text(error));
    co_return;
  }
  runtime.spawn(
      serve_tools_server(runtime, std::move(listener), std::move(router), std::move(shutdown)));
}

}  // namespace zoravik::tools_server
