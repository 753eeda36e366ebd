#pragma once
// The loop of a test server program driven by another process: prints the port on the first line
// of standard output, serves until standard input closes.
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "tools_server/tools_server.hpp"

namespace zoravik::tools_server::test_program {

inline int serve_until_stdin_closes(rt::Runtime& runtime,
                                    std::shared_ptr<const ToolsRouter> router) {
  namespace asio = boost::asio;
  auto [sender, receiver] = rt::oneshot_channel(runtime.executor());
  asio::ip::tcp::acceptor listener(asio::make_strand(runtime.io()),
                                   {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << listener.local_endpoint().port() << std::endl;
  auto served = asio::co_spawn(
      runtime.io(),
      serve_tools_server(runtime, std::move(listener), std::move(router), std::move(receiver)),
      asio::use_future);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  sender.send();
  served.wait();
  return 0;
}

}  // namespace zoravik::tools_server::test_program
