#include "tools/search_regex.hpp"

#include "tools/search_syntax.hpp"

namespace zoravik::tools {
namespace {

// Unicode classes repeated a few hundred times (\w{400}) exceed RE2's default 8 MiB budget while
// ripgrep takes them; four times the default admits every count the query guard lets through.
constexpr std::int64_t kSearchRegexMemory = 32 << 20;

}  // namespace

RE2::Options quiet_regex_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

Result<std::string> translate_search_query(std::string_view query) {
  auto tree = parse_search_syntax(query, SyntaxDialect::Ripgrep);
  if (!tree) return unexpected(tree.error());
  return re2_pattern(*tree);
}

Result<std::shared_ptr<const re2::RE2>> compile_search_regex(std::string_view query) {
  auto pattern = translate_search_query(query);
  if (!pattern) return unexpected(pattern.error());
  RE2::Options options = quiet_regex_options();
  options.set_max_mem(kSearchRegexMemory);
  auto regex = std::make_shared<const RE2>(*pattern, options);
  if (!regex->ok()) return unexpected(regex->error());
  return std::shared_ptr<const re2::RE2>(std::move(regex));
}

}  // namespace zoravik::tools
