// Accept failures that are not one connection's fault (here: out of descriptors) are logged and
// retried; the service goes on serving.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "logging/log.hpp"
#include "server_fixture.hpp"

namespace zoravik::tools_server::testing {
namespace {

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

bool has_accept_error(const log::Capture& capture) {
  for (const auto& record : capture.records()) {
    if (record.level == log::Level::Error && record.target == log::target::kToolsServer &&
        record.message == "accept error: Too many open files (os error 24)") {
      return true;
    }
  }
  return false;
}

TEST(ToolsServerAccept, RunningOutOfDescriptorsDoesNotEndTheService) {
  RunningServer server(echo_handlers());
  log::Capture capture;

  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit low = original;
  // Room for the client sockets below but not for the server's side of every connection.
  low.rlim_cur = open_descriptors() + 4;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < 8; ++i) {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()}, error);
    if (error) break;
    clients.push_back(std::move(socket));
  }
  bool logged = false;
  for (int attempt = 0; attempt < 500 && !logged; ++attempt) {
    logged = has_accept_error(capture);
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  clients.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  EXPECT_TRUE(logged);

  // After its pause the listener accepts again.
  EXPECT_EQ(curl({server.url("/health")}).status, 200);
}

}  // namespace
}  // namespace zoravik::tools_server::testing
