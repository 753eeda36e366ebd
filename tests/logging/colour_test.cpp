// Colour of the installed log lines: only a NO_COLOR with a non-empty value turns it off.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/param_name.hpp"
#include "logging/log.hpp"
#include "main_config/test_env.hpp"

namespace zoravik::log {
namespace {

// Every colour code starts with these bytes, so finding them in the captured output is what counts
// as colour.
constexpr std::string_view kEscape = "\x1b[";

struct ColourCase {
  std::string name;
  std::optional<std::string> no_color;  // nullopt: unset
  bool colour;
};

// gtest uses this to show a case in failure messages. PrintToString quotes the value, so an empty
// NO_COLOR reads differently from an unset one.
void PrintTo(const ColourCase& c, std::ostream* out) {
  *out << "NO_COLOR=" << (c.no_color ? ::testing::PrintToString(*c.no_color) : "<unset>")
       << (c.colour ? " colour" : " plain");
}

class LogColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(LogColour, OnlyANonEmptyNoColorTurnsItOff) {
  const auto& c = GetParam();
  std::string out;
  {
    testing::ScopedEnv env;
    // DRAV_LOG is unset so the default filter applies and the warning below gets written.
    env.unset("DRAV_LOG");
    if (c.no_color) {
      env.set("NO_COLOR", *c.no_color);
    } else {
      env.unset("NO_COLOR");
    }
    // Installation reads the environment at the moment of the call, so it must come after the
    // variables are set.
    install_from_environment();
    ::testing::internal::CaptureStdout();
    warn(target::kApp, "a line to look at");
    out = ::testing::internal::GetCapturedStdout();
  }
  // Runs again after env has gone out of scope, so later tests log under the process's own
  // environment.
  install_from_environment();
  EXPECT_NE(out.find("zoravik_desktop: a line to look at"), std::string::npos) << out;
  EXPECT_EQ(out.find(kEscape) != std::string::npos, c.colour) << out;
}

// The not_unicode value is not empty, yet colour is expected to stay on, just as when the variable
// is unset.
INSTANTIATE_TEST_SUITE_P(NoColor, LogColour,
                         ::testing::Values(ColourCase{"unset", std::nullopt, true},
                                           ColourCase{"empty", "", true},
                                           ColourCase{"one", "1", false},
                                           ColourCase{"zero", "0", false},
                                           ColourCase{"not_unicode", "\xff\xfe", true}),
                         [](const auto& info) { return testing::param_name(info.param.name); });

}  // namespace
}  // namespace zoravik::log
