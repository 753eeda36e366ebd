#include "tools_server/tools_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <string>

#include "logging/log.hpp"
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

asio::awaitable<void> accept_loop(tcp::acceptor& listener,
                                  std::shared_ptr<const ToolsRouter> router,
                                  std::shared_ptr<ConnectionRegistry> registry) {
  auto& io = static_cast<asio::io_context&>(listener.get_executor().context());
  while (!registry->shutting_down()) {
    auto [error, socket] =
        co_await listener.async_accept(asio::make_strand(io.get_executor()), kNoThrow);
    if (registry->shutting_down() || error == asio::error::operation_aborted) break;
    if (error) {
      if (is_connection_error(error)) continue;
      log::error(log::target::kToolsServer, fmt::runtime(kAcceptFailedLine), error_text(error));
      asio::steady_timer pause(listener.get_executor(), kAcceptRetryDelay);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    auto session = std::make_shared<Session>(std::move(socket), router, registry);
    asio::co_spawn(session->executor(), session->run(), asio::detached);
  }
}

}  // namespace

std::shared_ptr<const ToolsRouter> build_tools_router(ToolHandlers handlers) {
  return std::make_shared<const ToolsRouter>(std::move(handlers));
}

asio::awaitable<void> tools_server_shutdown_signal(rt::OneShotReceiver shutdown) {
  co_await shutdown.wait();
}

asio::awaitable<void> serve_tools_server(tcp::acceptor listener,
                                         std::shared_ptr<const ToolsRouter> router,
                                         rt::OneShotReceiver shutdown) {
  const auto executor = listener.get_executor();
  auto shared_listener = std::make_shared<tcp::acceptor>(std::move(listener));
  auto registry = std::make_shared<ConnectionRegistry>(executor);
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
    co_await asio::co_spawn(executor, accept_loop(*shared_listener, router, registry),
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
  runtime.spawn(serve_tools_server(std::move(listener), std::move(router), std::move(shutdown)));
}

}  // namespace zoravik::tools_server
