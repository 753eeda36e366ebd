/*
 * Builds the content search's answers and writes them as JSON: search_failure and search_success
 * fill every field of the response, and write_ripgrep_response turns one into an object, with each
 * hit written by write_ripgrep_hit.
 */
#include "tools/search_response.hpp"

#include <utility>

namespace zoravik::tools {

RipgrepResponse search_failure(std::string error) {
  return RipgrepResponse{false, std::nullopt, std::move(error), false, std::nullopt};
}

RipgrepResponse search_success(std::vector<RipgrepHit> hits, bool truncated, std::string engine) {
  return RipgrepResponse{true, std::move(hits), std::nullopt, truncated, std::move(engine)};
}

nlohmann::json write_ripgrep_hit(const RipgrepHit& hit) {
  nlohmann::json out = nlohmann::json::object();
  out["path"] = hit.path;
  out["line"] = hit.line;
  out["line_number"] = hit.line_number;
  return out;
}

nlohmann::json write_ripgrep_response(const RipgrepResponse& response) {
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = response.ok;
  // A success with no hits still writes an empty "data" array; only a failure leaves the key out.
  if (response.data) {
    nlohmann::json hits = nlohmann::json::array();
    for (const auto& hit : *response.data) hits.push_back(write_ripgrep_hit(hit));
    out["data"] = std::move(hits);
  }
  if (response.error) out["error"] = *response.error;
  // Always written, so a failure shows "truncated": false.
  out["truncated"] = response.truncated;
  if (response.engine) out["engine"] = *response.engine;
  return out;
}

}  // namespace zoravik::tools
