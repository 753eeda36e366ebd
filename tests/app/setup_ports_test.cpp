/*
 * Tests the port helpers from main/setup.hpp: parsing of an optional start-port text, the scan of
 * loopback ports in a range, and choosing a free port. PortBlock makes the scan tests real by
 * binding and listening on a run of consecutive ports, so the scan finds those ports taken. It
 * draws a random start and retries, because other processes may already hold some of the ports.
 * Each test keeps its block for its whole body, and the listeners close when the block is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <random>
#include <vector>

#include "main/setup.hpp"

namespace zoravik::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct PortCase {
  std::optional<std::string_view> value;
  std::uint16_t expected;
};

// Only digits, with at most one leading '+', are accepted, and leading zeros are dropped
// ("0004313" gives 4313). Anything else gives 4312, as does an unset value: values above 65535,
// empty or sign-only text, spaces, hex and fullwidth digits.
TEST(ToolsStartPort, ParsesOnlyPlainUnsignedDecimals) {
  const std::vector<PortCase> cases = {
      {std::nullopt, 4312}, {"5000", 5000},    {"+5000", 5000},  {"0", 0},
      {"65535", 65535},     {"0004313", 4313}, {"65536", 4312},  {"99999999999999999999", 4312},
      {"", 4312},           {"+", 4312},       {"-1", 4312},     {" 5000", 4312},
      {"5000 ", 4312},      {"50a0", 4312},    {"++5000", 4312}, {"0x10", 4312},
      {"５０００", 4312},
  };
  for (const auto& c : cases) {
    // The streamed text names the failing case, and an unset value prints as <unset>.
    EXPECT_EQ(tools_start_port(c.value), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

// Holds listeners on a run of consecutive loopback ports for the test's life.
class PortBlock {
 public:
  // Finds `count` consecutive free ports at or above `low` (the block may end at 65535).
  PortBlock(std::uint16_t count, std::uint32_t low, std::uint32_t high) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
      // The upper bound high - count + 1 keeps the block's last port at or below high. With count
      // 6, low 65530 and high 65535, the only possible start is 65530.
      const auto start = static_cast<std::uint32_t>(
          std::uniform_int_distribution<std::uint32_t>(low, high - count + 1)(random));
      if (try_hold(start, count)) {
        start_ = static_cast<std::uint16_t>(start);
        return;
      }
    }
    // Reached after 200 failed tries, so the test fails instead of looping forever.
    throw std::runtime_error("no free block of ports");
  }
  std::uint16_t start() const { return start_; }

 private:
  bool try_hold(std::uint32_t start, std::uint16_t count) {
    // Clearing the vector destroys the acceptors of an earlier failed try, which frees their
    // ports.
    listeners_.clear();
    // The bound is 32-bit, so start 65530 plus count 6 gives 65536 and the loop covers up to
    // 65535. A 16-bit sum would wrap to 0 and skip the loop.
    for (std::uint32_t p = start; p < start + count; ++p) {
      boost::system::error_code ec;
      tcp::acceptor a(io_);
      a.open(tcp::v4(), ec);
      if (!ec) a.bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(p)}, ec);
      if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
      // A failure in open, bind or listen rejects the whole run.
      if (ec) return false;
      listeners_.push_back(std::move(a));
    }
    return true;
  }
  // io_ is declared before listeners_, so it is destroyed after the acceptors that were made on
  // it.
  asio::io_context io_;
  std::vector<tcp::acceptor> listeners_;
  std::uint16_t start_ = 0;
};

TEST(PickPortInRange, AllTakenGivesTheStartPort) {
  // Eleven ports cover start through start + 10, so every port in the scanned range is taken.
  PortBlock block(11, 20000, 60000);
  const auto picked = pick_port_in_range(block.start(), block.start() + 10);
  EXPECT_EQ(picked.address().to_string(), "127.0.0.1");
  EXPECT_EQ(picked.port(), block.start());
}

TEST(PickPortInRange, TakesTheFirstFreePortAfterTakenOnes) {
  std::optional<PortBlock> block;
  std::uint16_t next = 0;
  for (int attempt = 0; attempt < 50 && next == 0; ++attempt) {
    // emplace destroys the previous block first, which frees its ports before a new start is
    // drawn.
    block.emplace(3, 20000, 60000);
    // The port after the block must be free for this case.
    asio::io_context io;
    boost::system::error_code ec;
    // The probe is closed at the end of the iteration, so the candidate is free again when the
    // scan runs.
    tcp::acceptor probe(io);
    probe.open(tcp::v4(), ec);
    const auto candidate = static_cast<std::uint16_t>(block->start() + 3);
    if (!ec) probe.bind({asio::ip::address_v4::loopback(), candidate}, ec);
    if (!ec) next = candidate;
  }
  ASSERT_NE(next, 0);
  // start, start + 1 and start + 2 are held, so the scan must return start + 3.
  EXPECT_EQ(pick_port_in_range(block->start(), block->start() + 10).port(), next);
}

TEST(PickPortInRange, StartAboveEndGivesStartWithoutProbing) {
  PortBlock block(1, 20000, 60000);  // taken: a probe would skip it
  EXPECT_EQ(pick_port_in_range(block.start(), block.start() - 1).port(), block.start());
}

TEST(PickPortInRange, ScanStopsAt65535) {
  // Every port from 65530 up is taken; the scan must end there instead of wrapping around.
  PortBlock block(6, 65530, 65535);
  ASSERT_EQ(block.start(), 65530);
  EXPECT_EQ(pick_port_in_range(65530, 65535).port(), 65530);
}

TEST(PickPortInRange, PortZeroBindsAtOnce) {
  // The requested port 0 comes back as is.
  EXPECT_EQ(pick_port_in_range(0, 10).port(), 0);
}

TEST(PickFreePort, GivesABindablePort) {
  const std::uint16_t port = pick_free_port();
  ASSERT_NE(port, 0);
  asio::io_context io;
  tcp::acceptor again(io);
  boost::system::error_code ec;
  again.open(tcp::v4(), ec);
  // This bind succeeds only if the port that was picked has been released.
  again.bind({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace zoravik::app
