#pragma once
// Strict Semantic Versioning 2.0.0 texts: MAJOR.MINOR.PATCH[-pre.release][+build.metadata].
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zoravik::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the leading '-'; empty when there is none
  std::string build;        // without the leading '+'; empty when there is none

  bool operator==(const Version&) const = default;
};

// Accepts exactly the grammar of Semantic Versioning 2.0.0: no surrounding white space, no
// leading 'v', no leading zeros in numeric parts or numeric pre-release identifiers, every part
// within 64 bits unsigned. Anything else is nullopt.
std::optional<Version> parse(std::string_view text);

std::string to_string(const Version& version);

}  // namespace zoravik::semver
