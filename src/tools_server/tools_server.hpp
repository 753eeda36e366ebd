#pragma once
// The loopback tools service: /health and the three tool routes, served until the shutdown
// channel fires (or its sender is dropped).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "support/guarded.hpp"
#include "tools/ripgrep_search.hpp"
#include "tools_server/router.hpp"
#include "tools_server/session.hpp"

namespace zoravik::tools_server {

// The shared slot through which the exit handling stops the service.
struct ToolsServerShutdown {
  Guarded<std::optional<rt::OneShotSender>> sender;
};

// The route table with the real tools; the content search runs on `blocking`, with rg as this
// program's surroundings offer it (read here, once).
std::shared_ptr<const ToolsRouter> build_tools_router(rt::BlockingPool& blocking);
// The same with rg as `rg_settings` say.
std::shared_ptr<const ToolsRouter> build_tools_router(rt::BlockingPool& blocking,
                                                      tools::RgSettings rg_settings);
// The same routes and layers around other handlers (tests, benchmarks).
std::shared_ptr<const ToolsRouter> build_tools_router(ToolHandlers handlers);

// Completes when the sender sends or is dropped.
asio::awaitable<void> tools_server_shutdown_signal(rt::OneShotReceiver shutdown);

// Serves the bound listener until the shutdown signal, then drains the open connections. Each
// connection is served on the run time's event loop that has the fewest connections.
asio::awaitable<void> serve_tools_server(rt::Runtime& runtime, asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<const ToolsRouter> router,
                                         rt::OneShotReceiver shutdown);
// The same with other time-outs for each connection (tests shorten them).
asio::awaitable<void> serve_tools_server(rt::Runtime& runtime, asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<const ToolsRouter> router,
                                         rt::OneShotReceiver shutdown, ConnectionTimeouts timeouts);

// Builds the router, binds `address` and spawns the serve task; logs and gives up when the
// bind fails. Ends as soon as the service is serving or has failed to start.
asio::awaitable<void> start_tools_server(rt::Runtime& runtime, asio::ip::tcp::endpoint address,
                                         rt::OneShotReceiver shutdown);
// The same with the given router.
asio::awaitable<void> start_tools_server(rt::Runtime& runtime, asio::ip::tcp::endpoint address,
                                         rt::OneShotReceiver shutdown,
                                         std::shared_ptr<const ToolsRouter> router);

}  // namespace zoravik::tools_server
