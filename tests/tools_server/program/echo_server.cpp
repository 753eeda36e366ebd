// The tools service with echoing tool handlers, for clients written in other languages: prints
// its port on the first line of standard output, serves until standard input closes.
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <string>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "tools_server/tools_server.hpp"

namespace ts = zoravik::tools_server;
namespace asio = boost::asio;

int main() {
  zoravik::rt::Runtime runtime(2, 1);
  ts::ToolHandlers handlers;
  handlers.read_file = [](zoravik::tools::ReadFileRequest r,
                          const ts::LoopTenancy&) -> asio::awaitable<ts::ToolAnswer> {
    co_return nlohmann::json{{"ok", true}, {"root", r.root}, {"path", r.path}};
  };
  handlers.glob_scan = [](zoravik::tools::GlobScanRequest r,
                          const ts::LoopTenancy&) -> asio::awaitable<nlohmann::json> {
    co_return nlohmann::json{{"ok", true}, {"pattern", r.pattern}, {"limit", r.limit}};
  };
  handlers.ripgrep_search = [](zoravik::tools::RipgrepRequest r,
                               const ts::LoopTenancy&) -> asio::awaitable<nlohmann::json> {
    co_return nlohmann::json{{"ok", true}, {"query", r.query}, {"truncated", false}};
  };
  auto [sender, receiver] = zoravik::rt::oneshot_channel(runtime.executor());
  asio::ip::tcp::acceptor listener(asio::make_strand(runtime.io()),
                                   {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << listener.local_endpoint().port() << std::endl;
  auto served = asio::co_spawn(
      runtime.io(),
      ts::serve_tools_server(runtime, std::move(listener),
                             ts::build_tools_router(std::move(handlers)), std::move(receiver)),
      asio::use_future);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  sender.send();
  served.wait();
  return 0;
}
