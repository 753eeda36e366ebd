// Accept failures that are not one connection's fault (here: out of descriptors) are logged and
// retried; the service goes on serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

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
  low.rlim_cur = open_descriptors() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  // The client's socket exists before every other descriptor is taken, so that its connection
  // arrives while the server has none left to accept it with. (Connections alone would not do:
  // the server closes at once one that lands in the descriptors it keeps for the tools.)
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  std::vector<int> fillers;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    fillers.push_back(fd);
  }
  boost::system::error_code connect_error;
  client.connect({asio::ip::make_address("127.0.0.1"), server.port()}, connect_error);
  bool logged = false;
  for (int attempt = 0; attempt < 500 && !logged && !connect_error; ++attempt) {
    logged = has_accept_error(capture);
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const int fd : fillers) ::close(fd);
  client.close();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_FALSE(connect_error) << connect_error.message();
  EXPECT_TRUE(logged);

  // After its pause the listener accepts again.
  EXPECT_EQ(curl({server.url("/health")}).status, 200);
}

}  // namespace
}  // namespace zoravik::tools_server::testing
