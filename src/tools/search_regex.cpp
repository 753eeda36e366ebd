#include "tools/search_regex.hpp"

namespace zoravik::tools {
namespace {

// Unicode White_Space; Alphabetic, marks, decimal digits, connector punctuation and the join
// controls (RE2 has no Alphabetic property: letters and letter numbers stand in for it).
constexpr std::string_view kDigitItems = "\\p{Nd}";
constexpr std::string_view kSpaceItems = "\\t-\\r\\x{85}\\p{Z}";
constexpr std::string_view kWordItems = "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";

std::string_view class_items(char name) {
  switch (name) {
    case 'd':
    case 'D':
      return kDigitItems;
    case 's':
    case 'S':
      return kSpaceItems;
    default:
      return kWordItems;
  }
}

bool is_perl_class(char c) {
  return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W';
}

}  // namespace

std::string with_unicode_perl_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next == 'Q') {  // \Q...\E is literal text
        const std::size_t end = pattern.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(i, stop - i));
        i = stop;
        continue;
      }
      const bool negated = next == 'D' || next == 'S' || next == 'W';
      if (is_perl_class(next) && !(in_class && negated)) {
        if (in_class) {
          out.append(class_items(next));
        } else {
          out.append(negated ? "[^" : "[");
          out.append(class_items(next));
          out.push_back(']');
        }
      } else {
        out.append(pattern.substr(i, 2));
      }
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      ++i;
      // A ']' right after the opening (or after '^') is a member, not the end.
      if (i < pattern.size() && pattern[i] == '^') out.push_back(pattern[i++]);
      if (i < pattern.size() && pattern[i] == ']') out.push_back(pattern[i++]);
      continue;
    }
    if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const std::size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {  // [:alpha:]
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 2;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
    ++i;
  }
  return out;
}

RE2::Options quiet_regex_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

Result<std::shared_ptr<const re2::RE2>> compile_search_regex(std::string_view query) {
  auto regex = std::make_shared<const RE2>(with_unicode_perl_classes(query), quiet_regex_options());
  if (!regex->ok()) return unexpected(regex->error());
  return std::shared_ptr<const re2::RE2>(std::move(regex));
}

}  // namespace zoravik::tools
