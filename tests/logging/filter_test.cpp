/*
 * Checks which log records the filter built from DRAV_LOG lets through, and that parse refuses
 * malformed directive strings. Each table row builds a fresh filter with from_env and asks enabled
 * about one level and one target. The rows pin the default used when the variable is unset, bare
 * levels, target prefixes where the most specific directive wins whatever its position, a fallback
 * to the default for the whole value when any one directive is invalid, and an empty value.
 */
#include "logging/filter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/param_name.hpp"

namespace zoravik::log {
namespace {

// env as nullopt means DRAV_LOG is unset, which is a different case from the empty string.
struct Case {
  std::optional<std::string_view> env;
  Level level;
  std::string_view target;
  bool enabled;
};

// Shown by gtest for a failing row. Unset prints as <unset> and other values print in single
// quotes, so an empty value stays visible.
void PrintTo(const Case& c, std::ostream* out) {
  *out << "DRAV_LOG=" << (c.env ? "'" + std::string(*c.env) + "'" : "<unset>") << " "
       << level_name(c.level) << " " << c.target << (c.enabled ? " on" : " off");
}

class FilterTable : public ::testing::TestWithParam<Case> {};

TEST_P(FilterTable, DecidesLikeTheDirectivesSay) {
  const Case& c = GetParam();
  EXPECT_EQ(Filter::from_env(c.env).enabled(c.level, c.target), c.enabled)
      << "DRAV_LOG=" << c.env.value_or("<unset>") << " target=" << c.target;
}

constexpr std::string_view kApp = "zoravik_desktop";
// kSidecar lies under kApp by its "::" prefix, so kApp directives also cover it. kOther shares no
// prefix with either.
constexpr std::string_view kSidecar = "zoravik_desktop::node_sidecar";
constexpr std::string_view kOther = "hyper::client";

// Among the rows: level names ignore case ("DEBUG"), a target with no level enables everything for
// it, and spaces around directives are trimmed.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        // Unset: the default "warn,zoravik_desktop=info".
        Case{std::nullopt, Level::Info, kApp, true}, Case{std::nullopt, Level::Debug, kApp, false},
        Case{std::nullopt, Level::Info, kSidecar, true},
        Case{std::nullopt, Level::Info, kOther, false},
        Case{std::nullopt, Level::Warn, kOther, true},
        // A bare level applies to every target.
        Case{"debug", Level::Debug, kOther, true}, Case{"debug", Level::Debug, kSidecar, true},
        Case{"debug", Level::Trace, kApp, false}, Case{"DEBUG", Level::Debug, kApp, true},
        Case{"error", Level::Warn, kApp, false}, Case{"off", Level::Error, kApp, false},
        // A target directive covers its sub-targets; the most specific wins.
        Case{"zoravik_desktop=debug", Level::Debug, kSidecar, true},
        Case{"zoravik_desktop=debug", Level::Error, kOther, false},
        Case{"info,zoravik_desktop::node_sidecar=error", Level::Info, kSidecar, false},
        Case{"info,zoravik_desktop::node_sidecar=error", Level::Info, kApp, true},
        Case{"zoravik_desktop::node_sidecar=error,zoravik_desktop=trace", Level::Info, kSidecar,
             false},
        Case{"zoravik_desktop", Level::Trace, kSidecar, true},
        Case{" warn , zoravik_desktop=debug ", Level::Debug, kApp, true},
        // One invalid directive among valid ones: the default applies.
        Case{"debug,zoravik_desktop=loud", Level::Debug, kOther, false},
        Case{"debug,zoravik_desktop=loud", Level::Info, kApp, true},
        Case{"=info", Level::Info, kOther, false}, Case{"a b=info", Level::Warn, kOther, true},
        Case{"zoravik_desktop[span]=debug", Level::Debug, kApp, false},
        // Set but empty: a filter with no directives, which lets errors through only.
        Case{"", Level::Error, kApp, true}, Case{"", Level::Warn, kApp, false}),
    [](const auto& info) {
      // The index prefix keeps every test name unique, whatever param_name makes of the text after
      // it.
      const Case& c = info.param;
      return std::to_string(info.index) + "_" +
             testing::param_name(fmt::format("{} {} {} {}", c.env ? *c.env : "unset",
                                             level_name(c.level), c.target,
                                             c.enabled ? "on" : "off"));
    });

// Unlike from_env, which falls back to the default, parse reports an invalid value as a failure.
// An empty string is a valid filter with no directives.
TEST(Filter, ParseRefusesInvalidDirectivesAndAcceptsEmpty) {
  EXPECT_FALSE(Filter::parse("info,=debug").has_value());
  EXPECT_FALSE(Filter::parse("x=y=z").has_value());
  EXPECT_TRUE(Filter::parse("").has_value());
  EXPECT_TRUE(Filter::parse(kDefaultFilter).has_value());
}

}  // namespace
}  // namespace zoravik::log
