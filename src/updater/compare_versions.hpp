#pragma once
#include <compare>
#include <string_view>

namespace zoravik::updater {

// Orders two version texts (the running one first). Pre-release parts take no part; build
// metadata does, piece by piece, so that a rebuild of the same version counts as newer. A text
// that is not a Semantic Version counts as 0.0.0. Never fails.
std::strong_ordering compare_versions(std::string_view current, std::string_view other);

}  // namespace zoravik::updater
