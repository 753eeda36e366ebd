/*
 * Table-driven checks of the sidecar module's pure text helpers: reading a tools port from a bind
 * value, rendering an elapsed time, the not-ready error text and the mode names. Each row pairs an
 * input with its expected output. On failure, the loop prints the input so the failing row can be
 * found.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "node_sidecar/node_sidecar.hpp"

namespace zoravik::node_sidecar {
namespace {

using namespace std::chrono_literals;

TEST(ToolsPortFromBind, FollowsTheThreeRules) {
  struct Case {
    std::optional<std::string> bind;
    std::uint16_t port;
  };
  const Case cases[] = {
      // Socket addresses: their port; the host never matters.
      {"127.0.0.1:4313", 4313},
      {"0.0.0.0:5000", 5000},
      {"[::1]:4400", 4400},
      {"[fe80::1%eth0]:4401", 4401},
      // Not socket addresses: the text after the last ':', or the whole text.
      {"localhost:4400", 4400},
      {"4400", 4400},
      {"+4400", 4400},
      {"host:+4400", 4400},
      {"a:b:0065535", 65535},
      {"127.0.0.1:0", 0},
      // Everything else: the default.
      {std::nullopt, DEFAULT_TOOLS_PORT},
      {"", DEFAULT_TOOLS_PORT},
      {"127.0.0.1:", DEFAULT_TOOLS_PORT},
      {"127.0.0.1:-1", DEFAULT_TOOLS_PORT},
      {"127.0.0.1:65536", DEFAULT_TOOLS_PORT},
      {"127.0.0.1: 4400", DEFAULT_TOOLS_PORT},
      {"127.0.0.1:4400 ", DEFAULT_TOOLS_PORT},
      {"+", DEFAULT_TOOLS_PORT},
      {"++4400", DEFAULT_TOOLS_PORT},
      {"4400:", DEFAULT_TOOLS_PORT},
      {"[::1]:", DEFAULT_TOOLS_PORT},
      {"99999999999999999999", DEFAULT_TOOLS_PORT},
      {"localhost", DEFAULT_TOOLS_PORT},
  };
  for (const auto& c : cases) {
    // An unset bind is printed as "<unset>" because an empty optional cannot be dereferenced.
    EXPECT_EQ(tools_port_from_bind(c.bind), c.port) << (c.bind ? *c.bind : "<unset>");
  }
}

// The unit is the largest of s, ms, µs and ns in which the value is at least 1, and trailing zero
// fraction digits are dropped. For example, 250500us is 250.500ms, shown as "250.5ms"; 1s + 1ns
// needs all nine digits; zero is "0ns".
TEST(FormatElapsed, PicksTheUnitAndKeepsOnlyNeededFractionDigits) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string text;
  };
  const Case cases[] = {
      {1234ms, "1.234s"},
      {2s, "2s"},
      {120s, "120s"},
      {1s + 1ns, "1.000000001s"},
      {121s + 500ms, "121.5s"},
      {250500us, "250.5ms"},
      {250ms, "250ms"},
      {1ms, "1ms"},
      {999999ns, "999.999µs"},
      {15us, "15µs"},
      {15100ns, "15.1µs"},
      {1us, "1µs"},
      {999ns, "999ns"},
      {1ns, "1ns"},
      {0ns, "0ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_elapsed(c.elapsed), c.text) << c.elapsed.count() << "ns";
  }
}

// The count is printed as given even when it is 1, hence "1 attempts". The deadline goes through
// the same elapsed formatting, so READY_DEADLINE appears as 120s.
TEST(NotReadyText, NamesTheDeadlineThePortAndTheAttempts) {
  EXPECT_EQ(not_ready_text("Next.js", 3000, READY_DEADLINE, 600),
            "Next.js did not become ready on port 3000 within 120s (600 attempts)");
  EXPECT_EQ(not_ready_text("AI sidecar", 41234, 500ms, 1),
            "AI sidecar did not become ready on port 41234 within 500ms (1 attempts)");
}

TEST(SidecarMode, Texts) {
  EXPECT_EQ(debug_text(SidecarMode::Prod), "Prod");
  EXPECT_EQ(env_text(SidecarMode::Prod), "prod");
}

}  // namespace
}  // namespace zoravik::node_sidecar
