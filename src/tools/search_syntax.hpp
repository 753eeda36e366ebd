#pragma once
// Reads a search query's syntax into a tree. Two dialects: ripgrep's default engine (what callers
// write), and the RE2 text that search_regex writes from such a tree (read back by the literal
// pre-filter). The RE2 dialect refuses every construct whose meaning differs between the two
// engines, so a tree read from RE2 text never claims more than RE2 matches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.hpp"

namespace zoravik::tools {

// Sorted, disjoint, non-adjacent ranges of code points.
struct CodepointRange {
  char32_t first = 0;
  char32_t last = 0;
};
using CodepointSet = std::vector<CodepointRange>;

inline constexpr char32_t kMaxCodepoint = 0x10FFFF;
inline constexpr std::uint32_t kUnbounded = UINT32_MAX;

struct SyntaxNode {
  enum class Kind {
    Empty,
    Literal,          // `ch`; `fold`: case-insensitive
    Class,            // `re2_class`: an RE2 class ("[...]" or "."), `fold` as above
    LineStart,        // ^ and \A: the same on one line's text
    LineEnd,          // $ and \z
    WordBoundary,     // Unicode \b
    NotWordBoundary,  // Unicode \B
    AsciiWordBoundary,
    AsciiNotWordBoundary,
    Concat,
    Alternate,
    Repeat,  // `min`, `max` (kUnbounded), one child
  };
  Kind kind = Kind::Empty;
  char32_t ch = 0;
  bool fold = false;
  std::string re2_class;
  // The class's members when they had to be computed (nested classes, set operations, a letter
  // in both cases); the RE2 text then lists them and `fold` is false (the set is already closed
  // under folding).
  std::optional<CodepointSet> members;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::vector<SyntaxNode> children;
};

enum class SyntaxDialect { Ripgrep, Re2 };

// The tree, or why the query is refused (a reason in the words of a regex engine's error).
Result<SyntaxNode> parse_search_syntax(std::string_view pattern, SyntaxDialect dialect);

// The tree as an RE2 pattern that matches the same lines, or why RE2 cannot express it.
Result<std::string> re2_pattern(const SyntaxNode& tree);

// The code points that an RE2 class text (as in SyntaxNode::re2_class) matches, computed by RE2
// itself; `fold` applies RE2's case folding first. Results are cached for the process.
CodepointSet class_members(const std::string& re2_class, bool fold);

// The members of Unicode \w as ripgrep reads it (Alphabetic, marks, decimal numbers, connector
// punctuation, join controls), as RE2 class items.
std::string_view unicode_word_items();

}  // namespace zoravik::tools
