#pragma once
// Search answers as sorted "path:line:text" rows, so two engines' answers compare in one assert.
#include <algorithm>
#include <string>
#include <vector>

#include "tools/ripgrep_search.hpp"

namespace zoravik::tools {

using Hits = std::vector<std::string>;

inline Hits sorted_hits(const RipgrepResponse& response) {
  Hits out;
  if (!response.data) return out;
  for (const auto& hit : *response.data) {
    out.push_back(hit.path + ":" + std::to_string(hit.line_number) + ":" + hit.line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zoravik::tools
