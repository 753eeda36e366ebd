#pragma once
// The query as a regular expression for the built-in search: read as ripgrep's default engine
// reads it (Unicode \w, \d, \s and \b, nested classes and class set operations, (?-u:...)) and
// written as an RE2 pattern that matches the same lines, or refused with the reason.
#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/expected.hpp"

namespace zoravik::tools {

// RE2's default options without its own error log on standard error: errors come back as values.
RE2::Options quiet_regex_options();

// The RE2 pattern for a query, or why it is refused.
Result<std::string> translate_search_query(std::string_view query);

// The compiled query, or the reason it is refused (the engine's description of the error).
Result<std::shared_ptr<const re2::RE2>> compile_search_regex(std::string_view query);

}  // namespace zoravik::tools
