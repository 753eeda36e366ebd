// The tools service with the real tools under a low limit on open descriptors (the first argument),
// for tests that run it out of descriptors from another process: prints its port on the first
// line of standard output, serves until standard input closes.
#include <sys/resource.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <string>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "tools_server/tools_server.hpp"

namespace ts = zoravik::tools_server;
namespace asio = boost::asio;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: real_tools_server <open-file limit>\n";
    return 2;
  }
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::stoul(argv[1]);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::cerr << "cannot lower the open-file limit\n";
    return 2;
  }
  zoravik::rt::Runtime runtime(2, 1);
  auto [sender, receiver] = zoravik::rt::oneshot_channel(runtime.executor());
  asio::ip::tcp::acceptor listener(asio::make_strand(runtime.io()),
                                   {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << listener.local_endpoint().port() << std::endl;
  auto served = asio::co_spawn(
      runtime.io(),
      ts::serve_tools_server(runtime, std::move(listener),
                             ts::build_tools_router(runtime.blocking_pool()), std::move(receiver)),
      asio::use_future);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  sender.send();
  served.wait();
  return 0;
}
