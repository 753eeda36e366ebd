#pragma once
// rg's output read into hits. rg writes JSON records (--json), one to a line: a name or a line
// holding any byte, or a warning rg writes among its results, can never pass for a hit.
#include <cstdint>
#include <string_view>

#include "tools/search_response.hpp"

namespace zoravik::tools {

// The hits of the "match" records in `stdout_bytes` (exit code 0), at most `limit`: one hit for
// each line a record holds, in order; a record whose path leads out of the root (absolute, or
// through "..") is none. `truncated` tells that a further hit was left out.
RipgrepResponse parse_rg_output(std::string_view stdout_bytes, std::uint64_t limit);

}  // namespace zoravik::tools
