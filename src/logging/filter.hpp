#pragma once
// The DRAV_LOG directive filter: comma-separated directives, each a bare level ("debug"),
// a bare target ("zoravik_desktop", all levels) or "target=level". A target directive covers
// every target that begins with it; the most specific (longest) matching directive wins.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace zoravik::log {

inline constexpr std::string_view kDefaultFilter = "warn,zoravik_desktop=info";

class Filter {
 public:
  // Strict parse: nullopt when any directive is invalid. An empty text is a filter with no
  // directives.
  static std::optional<Filter> parse(std::string_view text);
  // The filter for an environment value: the value when it parses, else the default.
  static Filter from_env(std::optional<std::string_view> value);
  static Filter default_filter();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // 0 = off, 1 = error ... 5 = trace
  };
  std::vector<Directive> directives_;
};

}  // namespace zoravik::log
