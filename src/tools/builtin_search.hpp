#pragma once
// The built-in content search, used when rg is missing or fails: walks the workspace without
// following links, leaves out dot-entries and binary files, and tests every text line.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "tools/search_glob.hpp"
#include "tools/search_response.hpp"

namespace re2 {
class RE2;
}

namespace zoravik::tools {

inline constexpr std::string_view kBuiltinEngineName = "pure_drav";

// Blocking (run it on the blocking pool). `root` is the canonical workspace root. Entries and files
// that cannot be read drop out of the result; a root that cannot be read, or a process out of
// descriptors or memory, gives `ok` false with the system's text.
RipgrepResponse fallback_search(const std::filesystem::path& root, const re2::RE2& regex,
                                const std::optional<SearchGlob>& glob_matcher, std::uint64_t limit);

}  // namespace zoravik::tools
