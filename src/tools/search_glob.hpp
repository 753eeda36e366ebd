#pragma once
// The file filter of the built-in search: a glob matched against the whole root-relative path.
// Case-sensitive; '*' and '?' also match '/'; '\' is an ordinary character. Supported: '?', '*',
// "**" as a path component ("**/x", "x/**", "x/**/y"), classes "[a-z]" and "[!a]" (or "[^a]"),
// alternatives "{a,b}" (nested too). Anything else matches itself.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace zoravik::tools {

class SearchGlob {
 public:
  // nullopt when the glob does not compile (unclosed class or alternative, a stray '}', a
  // reversed range).
  static std::optional<SearchGlob> compile(std::string_view glob);

  bool matches(std::string_view relative_path) const;

  // The regular expression the glob was translated into (for tests and diagnostics).
  const std::string& regex_text() const { return regex_text_; }

 private:
  SearchGlob(std::string regex_text, std::shared_ptr<const re2::RE2> regex)
      : regex_text_(std::move(regex_text)), regex_(std::move(regex)) {}
  std::string regex_text_;
  std::shared_ptr<const re2::RE2> regex_;
};

// The glob as a regular expression for RE2 (anchored by the caller), or nullopt when it does not
// compile.
std::optional<std::string> search_glob_to_regex(std::string_view glob);

}  // namespace zoravik::tools
