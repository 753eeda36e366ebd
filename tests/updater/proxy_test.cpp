// The manifest request through a real HTTP proxy (tinyproxy) named by the environment.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>

#include "fakes/fake_shell.hpp"
#include "test_support.hpp"
#include "updater/updater.hpp"

namespace zoravik::updater {
namespace {

namespace asio = boost::asio;
// Written as tinyproxy's ViaProxyName, so the Via header echoed back by the test server shows
// whether the request passed through this proxy.
constexpr std::string_view kProxyName = "zoravik-test-proxy";

// Binding to port 0 lets the system pick a free port. The acceptor closes on return, leaving the
// port for tinyproxy to bind.
std::uint16_t free_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A successful connect means something is listening, which is how the constructor polls for
// tinyproxy being ready.
bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

// tinyproxy in the foreground with a temporary configuration on a loopback port.
class TinyProxy {
 public:
  // process_ is declared before port_, so its temporary folder already exists when the config file
  // is written into it.
  TinyProxy() : port_(free_loopback_port()) {
    const auto config = process_.dir() / "tinyproxy.conf";
    std::ofstream(config) << "Port " << port_
                          << "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nMaxClients 20\n"
                          << "LogLevel Critical\nViaProxyName \"" << kProxyName << "\"\n";
    platform::Command command;
    command.program = "tinyproxy";
    // -d keeps tinyproxy in the foreground, so it stays the child that BackgroundChild kills when
    // dropped.
    command.args = {"-d", "-c", config.string()};
    process_.start(std::move(command));
    // start returns before tinyproxy listens, so construction waits up to 20 seconds for the port
    // to accept.
    if (!test_support::wait_until([&] { return accepts_connections(port_); }))
      throw std::runtime_error("tinyproxy did not start");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  test_support::BackgroundChild process_{"zoravik-proxy"};
  std::uint16_t port_;
};

TEST(UpdateCheckProxy, ProxyVariablesAreHonoured) {
  test_support::NodeServer server;
  TinyProxy proxy;
  auto app = std::make_shared<fakes::FakeAppHandle>();

  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool through_proxy;
  };
  const Case cases[] = {
      {{}, false},
      {{{"HTTP_PROXY", proxy.url()}}, true},  // upper case counts for http too
      {{{"http_proxy", proxy.url()}}, true},
      {{{"ALL_PROXY", proxy.url()}}, true},
      {{{"HTTPS_PROXY", proxy.url()}}, false},  // only for https addresses
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTP_PROXY", proxy.url()}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.com"}}, true},
  };
  for (const auto& c : cases) {
    // Clears all eight proxy variables so that only this case's own variables are in effect. Every
    // ScopedEnv restores its variable when the iteration ends.
    test_support::NoProxyEnv clean;
    test_support::ScopedEnv address("ZORAVIK_UPDATE_URL", server.url("/echo"));
    // Held through unique_ptr because ScopedEnv can be neither copied nor moved.
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    std::string label;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
      label += name + "=" + value + " ";
    }
    // The check runs to completion on this thread, and the test then reads the echoed request
    // headers from the status notes as JSON.
    const auto status = app->runtime().run_to_completion_here(check_for_update(app));
    ASSERT_TRUE(status.notes.has_value()) << label << status.error.value_or("");
    const auto headers = nlohmann::json::parse(*status.notes)["headers"];
    const auto via = headers.value("via", std::string());
    EXPECT_EQ(via.find(kProxyName) != std::string::npos, c.through_proxy) << label << via;
    EXPECT_EQ(headers["user-agent"], "zoravik-desktop/0.0.3") << label;
  }
}

}  // namespace
}  // namespace zoravik::updater
