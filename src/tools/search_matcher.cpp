#include "tools/search_matcher.hpp"

#include <re2/re2.h>

#include <algorithm>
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

// Shorter required texts are too common to be worth finding first.
constexpr std::size_t kMinRequiredLiteral = 3;

// The longest text that every match must contain, or empty when none is found. Only a pattern
// without top-level alternatives and without flag groups is looked at: there it is a sequence of
// items, and a run of plain characters that no quantifier makes optional stands in every match.
// Groups, classes, escapes and anchors end a run. A false "none" only costs speed.
std::string required_literal(std::string_view pattern) {
  if (pattern.find("(?") != std::string_view::npos) return {};
  std::string best;
  std::string run;
  std::size_t last_char = 0;  // where the run's last character starts
  const auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  int depth = 0;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return {};
      const char next = pattern[i + 1];
      const bool word = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                        (next >= '0' && next <= '9');
      if (next == 'Q') return {};
      i += 2;
      if (word || depth > 0) {
        end_run();
        if ((next == 'p' || next == 'P' || next == 'x') && i < pattern.size() &&
            pattern[i] == '{') {
          const std::size_t close = pattern.find('}', i);
          if (close == std::string_view::npos) return {};
          i = close + 1;
        }
        continue;
      }
      last_char = run.size();
      run.push_back(next);  // an escaped punctuation character stands for itself
      continue;
    }
    if (c == '[') {
      end_run();
      // Skip the class: a ']' first (or after '^') is a member, "[:name:]" holds a ']'.
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') {
        if (pattern[j] == '\\') {
          j += 2;
        } else if (pattern[j] == '[' && j + 1 < pattern.size() && pattern[j + 1] == ':') {
          const std::size_t close = pattern.find(":]", j + 2);
          j = close == std::string_view::npos ? j + 1 : close + 2;
        } else {
          ++j;
        }
      }
      if (j >= pattern.size()) return {};
      i = j + 1;
      continue;
    }
    if (c == '(' || c == ')') {
      end_run();
      depth += c == '(' ? 1 : -1;
      ++i;
      continue;
    }
    if (c == '|') {
      if (depth == 0) return {};
      ++i;
      continue;
    }
    if (c == '*' || c == '?' || c == '{') {
      // The item before is optional or counted: it leaves the run.
      if (!run.empty()) run.resize(last_char);
      end_run();
      if (c == '{') {
        const std::size_t close = pattern.find('}', i);
        i = close == std::string_view::npos ? i + 1 : close + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '+' || c == '.' || c == '^' || c == '$' || depth > 0) {
      end_run();  // '+': the item before stays required, but may repeat
      ++i;
      continue;
    }
    // A plain character, with all bytes of its UTF-8 sequence.
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(c);
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    length = std::min(length, pattern.size() - i);
    last_char = run.size();
    run.append(pattern.substr(i, length));
    i += length;
  }
  end_run();
  return best;
}

}  // namespace

LineMatcher::LineMatcher(const re2::RE2& regex) : regex_(regex) {
  const std::string& pattern = regex.pattern();
  const RE2::Options& options = regex.options();
  const bool plain_options =
      options.case_sensitive() && options.encoding() == RE2::Options::EncodingUTF8;
  if (plain_options && (options.literal() || is_plain_literal(pattern)) && !pattern.empty()) {
    mode_ = Mode::Literal;
    literal_ = pattern;
    return;
  }
  if (plain_options && !options.literal()) {
    // Lines holding a text that every match needs are found with memmem, like a literal query.
    literal_ = required_literal(pattern);
    if (literal_.size() >= kMinRequiredLiteral) {
      mode_ = Mode::Literal;
      return;
    }
    literal_.clear();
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

bool LineMatcher::rescans() const {
  return mode_ == Mode::MultiLine;
}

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
