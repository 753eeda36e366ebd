// Starts the real tools service on 127.0.0.1:<port> and serves until standard input closes.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/platform.hpp"
#include "platform/thread.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "tools_server/tools_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tools_http_server <port>\n";
    return 2;
  }
  // One worker per core of the CPU mask, and blocking-pool threads below the loops' priority, as
  // the program sets up its run time.
  zoravik::rt::Runtime runtime(std::max<std::size_t>(2, zoravik::platform::usable_cpu_count()), 0,
                               [] { (void)zoravik::platform::lower_this_thread_priority(); });
  auto [sender, receiver] = zoravik::rt::oneshot_channel(runtime.executor());
  const boost::asio::ip::tcp::endpoint address(boost::asio::ip::make_address("127.0.0.1"),
                                               static_cast<unsigned short>(std::atoi(argv[1])));
  runtime.run_to_completion_here(
      zoravik::tools_server::start_tools_server(runtime, address, std::move(receiver)));
  std::cout << "ready" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  sender.send();
  return 0;
}
