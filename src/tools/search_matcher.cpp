#include "tools/search_matcher.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "support/utf8.hpp"
#include "tools/search_syntax.hpp"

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
// Bounds on the sets of texts followed through the expression.
constexpr std::size_t kMaxAlternatives = 8;
constexpr std::size_t kMaxLiteralBytes = 64;

using Texts = std::vector<std::string>;

// What the pre-filter knows of a part of the expression: every text it can match (`exact`, when
// they are few), and texts one of which every match contains (`required`).
struct Knowledge {
  std::optional<Texts> exact;
  std::optional<Texts> required;
};

std::optional<Texts> product(const Texts& a, const Texts& b) {
  if (a.size() * b.size() > kMaxAlternatives) return std::nullopt;
  Texts out;
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (x.size() + y.size() > kMaxLiteralBytes) return std::nullopt;
      out.push_back(x + y);
    }
  }
  return out;
}

std::size_t shortest(const Texts& texts) {
  std::size_t length = SIZE_MAX;
  for (const auto& t : texts) length = std::min(length, t.size());
  return length;
}

// The better of two sets of required texts: longer texts first, then fewer of them.
void keep_better(std::optional<Texts>& best, const std::optional<Texts>& candidate) {
  if (!candidate || candidate->empty() || shortest(*candidate) == 0) return;
  if (!best || shortest(*candidate) > shortest(*best) ||
      (shortest(*candidate) == shortest(*best) && candidate->size() < best->size())) {
    best = candidate;
  }
}

std::optional<Texts> required_of(const Knowledge& k) {
  std::optional<Texts> best;
  keep_better(best, k.required);
  keep_better(best, k.exact);
  return best;
}

Knowledge knowledge(const SyntaxNode& node) {
  using K = SyntaxNode::Kind;
  Knowledge out;
  switch (node.kind) {
    case K::Literal:
      if (!node.fold) {
        std::string text;  // the line's bytes hold the character as UTF-8
        utf8::append(text, node.ch);
        out.exact = Texts{text};
      }
      return out;
    case K::Class:
      return out;  // case-insensitive text and classes are left to the expression
    case K::Empty:
    case K::LineStart:
    case K::LineEnd:
    case K::WordBoundary:
    case K::NotWordBoundary:
    case K::AsciiWordBoundary:
    case K::AsciiNotWordBoundary:
      out.exact = Texts{""};
      return out;
    case K::Concat: {
      Texts run{""};
      bool exact = true;
      std::optional<Texts> best;
      for (const auto& child : node.children) {
        const Knowledge part = knowledge(child);
        if (part.exact) {
          if (auto joined = product(run, *part.exact)) {
            run = std::move(*joined);
            continue;
          }
          exact = false;
          keep_better(best, run);
          run = *part.exact;
          continue;
        }
        exact = false;
        keep_better(best, run);
        run = Texts{""};
        keep_better(best, part.required);
      }
      keep_better(best, run);
      if (exact) out.exact = run;
      out.required = best;
      return out;
    }
    case K::Alternate: {
      Texts exact;
      Texts required;
      bool all_exact = true;
      bool all_required = true;
      for (const auto& child : node.children) {
        const Knowledge part = knowledge(child);
        if (part.exact) {
          exact.insert(exact.end(), part.exact->begin(), part.exact->end());
        } else {
          all_exact = false;
        }
        const auto child_required = required_of(part);
        if (child_required) {
          required.insert(required.end(), child_required->begin(), child_required->end());
        } else {
          all_required = false;
        }
      }
      if (all_exact && exact.size() <= kMaxAlternatives) out.exact = exact;
      if (all_required && required.size() <= kMaxAlternatives) out.required = required;
      return out;
    }
    case K::Repeat: {
      const Knowledge part = knowledge(node.children.front());
      if (node.min >= 1) out.required = required_of(part);
      if (part.exact && node.min == node.max && node.min <= 4) {
        Texts repeated{""};
        for (std::uint32_t i = 0; i < node.min; ++i) {
          auto joined = product(repeated, *part.exact);
          if (!joined) return out;
          repeated = std::move(*joined);
        }
        out.exact = repeated;
      } else if (part.exact && node.min == 0 && node.max == 1) {
        Texts optional = *part.exact;
        optional.push_back("");
        if (optional.size() <= kMaxAlternatives) out.exact = optional;
      }
      return out;
    }
  }
  return out;
}

Texts without_redundant(Texts texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  // A text that holds another one of the set adds nothing: the shorter one is found anyway.
  Texts kept;
  for (const auto& text : texts) {
    const bool redundant = std::any_of(texts.begin(), texts.end(), [&](const std::string& other) {
      return other.size() < text.size() && text.find(other) != std::string::npos;
    });
    if (!redundant) kept.push_back(text);
  }
  return kept;
}

// Texts one of which every match of the pattern contains, each long enough to be worth finding
// first; empty when there are none. The pattern is read strictly: anything RE2 might read
// otherwise gives up.
Texts required_literals(const std::string& pattern) {
  const auto tree = parse_search_syntax(pattern, SyntaxDialect::Re2);
  if (!tree) return {};
  const auto texts = required_of(knowledge(*tree));
  if (!texts || shortest(*texts) < kMinRequiredLiteral) return {};
  return without_redundant(*texts);
}

// Whether the expression is nothing but texts and alternatives of texts, each matched exactly:
// a line holding one of its texts is then a match, and nothing else is.
bool only_exact_texts(const SyntaxNode& node) {
  using K = SyntaxNode::Kind;
  switch (node.kind) {
    case K::Literal:
      return !node.fold && node.ch != '\r' && node.ch != '\n';
    case K::Concat:
    case K::Alternate:
      return std::all_of(node.children.begin(), node.children.end(), only_exact_texts);
    default:
      return false;
  }
}

// The texts of an expression that `only_exact_texts` accepts, when they are few; empty otherwise.
Texts exact_alternatives(const std::string& pattern) {
  const auto tree = parse_search_syntax(pattern, SyntaxDialect::Re2);
  if (!tree || !only_exact_texts(*tree)) return {};
  const Knowledge k = knowledge(*tree);
  if (!k.exact || k.exact->empty() || shortest(*k.exact) < kMinRequiredLiteral) return {};
  return *k.exact;
}

// An ASCII character that matches only ASCII bytes, in either case when folded: k and s are left
// out, as their folds reach beyond ASCII (the Kelvin sign, the long s).
bool folds_within_ascii(const SyntaxNode& node) {
  if (node.kind != SyntaxNode::Kind::Literal || node.ch >= 0x80) return false;
  if (!node.fold) return true;
  const char32_t lower = node.ch | 0x20;
  return lower != 'k' && lower != 's';
}

char ascii_lower(char32_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

// Lower-case texts, one of which every match holds in a copy of the line made lower case (ASCII
// letters only). Found for case-insensitive queries, whose texts the plain search above cannot
// take.
std::optional<Texts> lowered_required(const SyntaxNode& node) {
  using K = SyntaxNode::Kind;
  switch (node.kind) {
    case K::Concat: {
      std::optional<Texts> best;
      std::string run;
      const auto end_run = [&] {
        keep_better(best, Texts{run});
        run.clear();
      };
      for (const auto& child : node.children) {
        if (folds_within_ascii(child)) {
          if (run.size() < kMaxLiteralBytes) run.push_back(ascii_lower(child.ch));
          continue;
        }
        end_run();
        keep_better(best, lowered_required(child));
      }
      end_run();
      return best;
    }
    case K::Alternate: {
      Texts all;
      for (const auto& child : node.children) {
        const auto part = lowered_required(child);
        if (!part || shortest(*part) < kMinRequiredLiteral) return std::nullopt;
        all.insert(all.end(), part->begin(), part->end());
      }
      if (all.size() > kMaxAlternatives) return std::nullopt;
      return all;
    }
    case K::Repeat:
      if (node.min >= 1) return lowered_required(node.children.front());
      return std::nullopt;
    case K::Literal:
      if (folds_within_ascii(node)) return Texts{std::string(1, ascii_lower(node.ch))};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Texts lowered_literals(const std::string& pattern) {
  const auto tree = parse_search_syntax(pattern, SyntaxDialect::Re2);
  if (!tree) return {};
  const auto texts = lowered_required(*tree);
  if (!texts || shortest(*texts) < kMinRequiredLiteral) return {};
  return without_redundant(*texts);
}

// The bytes with ASCII capitals made small; same length, so offsets carry over. Eight bytes at a
// time: a byte gets 0x20 added exactly when it lies in 'A'..'Z' (high bit clear).
void lower_ascii_into(std::string_view text, std::string& out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  out.resize(text.size());
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t low7 = word & ~kHigh;
    const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');      // high bit: byte >= 'A'
    const std::uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);  // high bit: byte > 'Z'
    const std::uint64_t capital = (from_a ^ past_z) & ~word & kHigh;
    word |= capital >> 2;
    std::memcpy(out.data() + i, &word, 8);
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
}

// How common a byte is in text and code, higher for more common ones: a text is looked for by its
// rarest byte first (memchr is far faster than memmem's own scan), then compared whole.
int commonness(unsigned char c) {
  constexpr std::string_view kByCommonness =  // most common first
      " etaoinsrhldcu\nmfpgwybvk_,.;()=*/-\t\"'#{}01xjzqTSACIEPRNDLMOBF:<>2[]38&!UGHW495|67+@$%"
      "?VYKJXZQ~^`\\";
  const std::size_t at = kByCommonness.find(static_cast<char>(c));
  if (c >= 0x80) return 40;  // a byte of a multi-byte character: fairly common in text
  return at == std::string_view::npos ? 0 : static_cast<int>(kByCommonness.size() - at);
}

std::size_t rarest_byte(std::string_view text) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (commonness(static_cast<unsigned char>(text[i])) <
        commonness(static_cast<unsigned char>(text[best]))) {
      best = i;
    }
  }
  return best;
}

// A text whose rarest byte is this common or more (a small letter, a space) is left to memmem:
// memchr would stop too often.
constexpr std::size_t kNoRareByte = SIZE_MAX;

std::size_t rare_byte_of(std::string_view text) {
  const std::size_t at = rarest_byte(text);
  return commonness(static_cast<unsigned char>(text[at])) > commonness('_') ? kNoRareByte : at;
}

// The first place of a text without a rare byte. Sixteen places at a time are tested for the
// text's first and last byte together, which seldom agree by chance even when each byte is
// common; glibc's memmem compares far more often. The tail, shorter than that, goes to memmem.
const char* find_common_text(std::string_view lines, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t at = 0;
#ifdef __SSE2__
  if (n >= 2) {
    const __m128i first = _mm_set1_epi8(text.front());
    const __m128i last = _mm_set1_epi8(text.back());
    for (; at + n + 15 <= lines.size(); at += 16) {
      const char* block = lines.data() + at;
      const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
      const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + n - 1));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
      while (mask != 0) {
        const char* start = block + __builtin_ctz(mask);
        if (std::memcmp(start + 1, text.data() + 1, n - 2) == 0) return start;
        mask &= mask - 1;
      }
    }
  }
#endif
  return static_cast<const char*>(
      ::memmem(lines.data() + at, lines.size() - at, text.data(), text.size()));
}

// The first place of `text` in `lines`, or nullptr.
const char* find_text(std::string_view lines, std::string_view text, std::size_t rare) {
  if (rare == kNoRareByte) return find_common_text(lines, text);
  if (text.size() > lines.size()) return nullptr;
  const char* const last_start = lines.data() + (lines.size() - text.size());
  const char* from = lines.data();
  while (from <= last_start) {
    const void* hit =
        std::memchr(from + rare, text[rare], static_cast<std::size_t>(last_start - from) + 1);
    if (hit == nullptr) return nullptr;
    const char* start = static_cast<const char*>(hit) - rare;
    if (std::memcmp(start, text.data(), text.size()) == 0) return start;
    from = start + 1;
  }
  return nullptr;
}

}  // namespace

LineMatcher::LineMatcher(const re2::RE2& regex) : regex_(regex) {
  const std::string& pattern = regex.pattern();
  const RE2::Options& options = regex.options();
  const bool plain_options =
      options.case_sensitive() && options.encoding() == RE2::Options::EncodingUTF8;
  if (plain_options && (options.literal() || is_plain_literal(pattern)) && !pattern.empty()) {
    mode_ = Mode::Literal;
    literals_ = {pattern};
    found_.assign(1, nullptr);
    rare_ = {rare_byte_of(pattern)};
    // A line holding the text is a match, unless the text could reach into the line ending.
    whole_ = pattern.find_first_of("\r\n") == std::string::npos;
    return;
  }
  if (plain_options && !options.literal() && !options.posix_syntax()) {
    // An alternation of plain texts decides by the texts alone.
    literals_ = exact_alternatives(pattern);
    if (!literals_.empty()) {
      literals_ = without_redundant(std::move(literals_));
      mode_ = Mode::Literal;
      found_.assign(literals_.size(), nullptr);
      for (const auto& text : literals_) rare_.push_back(rare_byte_of(text));
      whole_ = true;
      return;
    }
    // Lines holding one of the texts that every match needs are found with memmem.
    literals_ = required_literals(pattern);
    if (!literals_.empty()) {
      mode_ = Mode::Literal;
      found_.assign(literals_.size(), nullptr);
      for (const auto& text : literals_) rare_.push_back(rare_byte_of(text));
      return;
    }
    // Case-insensitive texts are found in a lower-case copy of the block.
    literals_ = lowered_literals(pattern);
    if (!literals_.empty()) {
      mode_ = Mode::Literal;
      lowered_ = true;
      found_.assign(literals_.size(), nullptr);
      for (const auto& text : literals_) rare_.push_back(rare_byte_of(text));
      return;
    }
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

void LineMatcher::begin_block() {
  std::fill(found_.begin(), found_.end(), nullptr);
  lowered_base_ = nullptr;
}

std::size_t LineMatcher::next_candidate(std::string_view lines) {
  if (mode_ == Mode::Literal && lowered_) {
    // The first view of a block reaches its end, and every later one lies inside it: one lower-case
    // copy serves them all.
    if (lowered_base_ == nullptr) {
      lowered_base_ = lines.data();
      lower_ascii_into(lines, lowered_block_);
    }
    const std::size_t skipped = static_cast<std::size_t>(lines.data() - lowered_base_);
    return next_literal(std::string_view(lowered_block_).substr(skipped));
  }
  if (mode_ == Mode::Literal) return next_literal(lines);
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

std::size_t LineMatcher::next_literal(std::string_view lines) {
  {
    // Each text's next place is kept until the search passes it; the views of one block all end
    // at the block's end.
    const char* end = lines.data() + lines.size();
    const char* first = end;
    for (std::size_t i = 0; i < literals_.size(); ++i) {
      const char*& at = found_[i];
      if (at == nullptr || at < lines.data()) {
        const std::string& text = literals_[i];
        const char* hit = find_text(lines, text, rare_[i]);
        at = hit == nullptr ? end : hit;
      }
      first = std::min(first, at);
    }
    if (first == end) return std::string_view::npos;
    return static_cast<std::size_t>(first - lines.data());
  }
}

}  // namespace zoravik::tools
