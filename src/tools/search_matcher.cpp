#include "tools/search_matcher.hpp"

#include <re2/re2.h>

#include <cstring>

namespace zoravik::tools {
namespace {

constexpr std::string_view kRegexMeta = "\\.+*?()|[]{}^$";

bool is_plain_literal(std::string_view pattern) {
  return pattern.find_first_of(kRegexMeta) == std::string_view::npos;
}

// Whether running the expression over many lines in multi-line mode proposes every line that it
// matches alone: only text anchors (\A, \z) and flag groups that switch multi-line mode off
// break that. The test is deliberately coarse; a false alarm only costs speed.
bool multi_line_safe(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos ||
      pattern.find("\\z") != std::string_view::npos) {
    return false;
  }
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos;
       at = pattern.find("(?", at + 2)) {
    for (std::size_t i = at + 2; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == 'm') return false;
      if (!(c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    }
  }
  return true;
}

}  // namespace

LineMatcher::LineMatcher(const re2::RE2& regex) : regex_(regex) {
  const std::string& pattern = regex.pattern();
  const RE2::Options& options = regex.options();
  if (options.case_sensitive() && options.encoding() == RE2::Options::EncodingUTF8 &&
      (options.literal() || is_plain_literal(pattern)) && !pattern.empty()) {
    mode_ = Mode::Literal;
    literal_ = pattern;
    return;
  }
  if (options.literal() || !multi_line_safe(pattern)) return;
  RE2::Options block_options(options);
  block_options.set_log_errors(false);
  block_options.set_never_nl(false);
  auto multi_line = std::make_unique<re2::RE2>("(?m:" + pattern + ")", block_options);
  if (!multi_line->ok()) return;
  multi_line_ = std::move(multi_line);
  end_anchor_ = pattern.find('$') != std::string::npos;
  mode_ = Mode::MultiLine;
}

LineMatcher::~LineMatcher() = default;

bool LineMatcher::matches(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), regex_);
}

bool LineMatcher::can_skip_in(std::string_view lines) const {
  switch (mode_) {
    case Mode::Literal:
      return true;
    case Mode::MultiLine:
      return !end_anchor_ || std::memchr(lines.data(), '\r', lines.size()) == nullptr;
    case Mode::EveryLine:
      break;
  }
  return false;
}

std::size_t LineMatcher::next_candidate(std::string_view lines) const {
  if (mode_ == Mode::Literal) {
    const void* found = ::memmem(lines.data(), lines.size(), literal_.data(), literal_.size());
    if (found == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(found) - lines.data());
  }
  if (mode_ == Mode::MultiLine) {
    re2::StringPiece text(lines.data(), lines.size());
    re2::StringPiece match;
    if (!multi_line_->Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) {
      return std::string_view::npos;
    }
    return static_cast<std::size_t>(match.data() - lines.data());
  }
  return 0;
}

}  // namespace zoravik::tools
