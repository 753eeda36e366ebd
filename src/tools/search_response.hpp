#pragma once
// The answer of the content search, shared by the rg run and the built-in search.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zoravik::tools {

struct RipgrepHit {
  std::string path;
  std::string line;  // without its line ending
  std::uint64_t line_number;
};

struct RipgrepResponse {
  bool ok;
  std::optional<std::vector<RipgrepHit>> data;
  std::optional<std::string> error;
  bool truncated;
  std::optional<std::string> engine;  // "rg_exe" or "pure_drav"
};

// A refusal or failure: no data, no engine, never truncated.
RipgrepResponse search_failure(std::string error);
RipgrepResponse search_success(std::vector<RipgrepHit> hits, bool truncated, std::string engine);

// Fields in declaration order, absent ones left out (the tool envelope sorts the keys).
nlohmann::json write_ripgrep_hit(const RipgrepHit& hit);
nlohmann::json write_ripgrep_response(const RipgrepResponse& response);

}  // namespace zoravik::tools
