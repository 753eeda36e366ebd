#pragma once
// The query as a regular expression for the built-in search: RE2 with its default options
// (case-sensitive, UTF-8, a match anywhere in the text), read like ripgrep's default engine.
#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/expected.hpp"

namespace zoravik::tools {

// RE2's default options without its own error log on standard error: errors come back as values.
RE2::Options quiet_regex_options();

// RE2 reads \d, \s and \w as ASCII classes; ripgrep's engine reads them as Unicode classes. This
// spells them out as Unicode classes, outside character classes and inside them (\D, \S, \W
// outside only: RE2 cannot subtract inside a class). \b stays ASCII-based.
std::string with_unicode_perl_classes(std::string_view pattern);

// The compiled query, or the engine's description of why it does not compile.
Result<std::shared_ptr<const re2::RE2>> compile_search_regex(std::string_view query);

}  // namespace zoravik::tools
