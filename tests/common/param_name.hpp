#pragma once
// Readable names for the rows of parameterised tests: the row's own words, with every run of
// characters that a test name cannot hold turned into one '_'.
#include <string>
#include <string_view>

namespace zoravik::testing {

inline std::string param_name(std::string_view words) {
  std::string name;
  bool gap = false;
  for (const char c : words) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += '_';
    gap = false;
    name += c;
  }
  return name.empty() ? std::string("_") : name;
}

}  // namespace zoravik::testing
