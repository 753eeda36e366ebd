#pragma once
// Finds the lines of a block of text that a regular expression matches, without running the
// expression line by line: a literal query, or texts one of which every match must contain, are
// found by their rarest byte; other queries with the same expression run over many lines at once in
// multi-line mode. Both only propose candidate lines; the caller confirms each with the expression
// on the line's own text, so the result is exactly that of testing every line.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace zoravik::tools {

class LineMatcher {
 public:
  explicit LineMatcher(const re2::RE2& regex);
  ~LineMatcher();
  LineMatcher(const LineMatcher&) = delete;
  LineMatcher& operator=(const LineMatcher&) = delete;

  // The expression tested anywhere in one line's text (no line ending).
  bool matches(std::string_view text) const;

  // Whether next_candidate may be used to skip lines of this block of whole lines.
  bool can_skip_in(std::string_view lines) const;

  // Called before the first next_candidate of each block.
  void begin_block();

  // Offset of the first place in the block where a line match could begin, or npos when no line
  // of the block can match. Only valid when can_skip_in(block) is true; within one block, every
  // call passes a view that ends at the block's end and starts no earlier than the last one.
  std::size_t next_candidate(std::string_view lines);

  // Whether a candidate line from next_candidate matches without testing it: the expression is
  // a plain text, and the line holds it.
  bool candidates_match() const { return whole_; }

  // Whether a candidate that does not match may cost a scan of the rest of the block (the
  // multi-line expression); candidates found by text cost only their line.
  bool rescans() const;

  // The texts looked for directly (one of them is in every matching line), empty when candidates
  // come otherwise.
  const std::vector<std::string>& literals() const { return literals_; }

 private:
  enum class Mode { Literal, MultiLine, EveryLine };
  std::size_t next_literal(std::string_view lines);
  const re2::RE2& regex_;
  Mode mode_ = Mode::EveryLine;
  std::vector<std::string> literals_;
  std::vector<const char*> found_;  // per text: its next place in the block, or the block's end
  std::vector<std::size_t> rare_;   // per text: the offset of its rarest byte
  std::unique_ptr<re2::RE2> multi_line_;
  // '$' does not match before "\r\n" in multi-line mode while it does at the end of a line's
  // text, so such expressions test blocks holding a '\r' line by line.
  bool end_anchor_ = false;
  bool whole_ = false;
  // The texts are lower case and looked for in a lower-case copy of the block.
  bool lowered_ = false;
  const char* lowered_base_ = nullptr;  // the block the copy was made of, once made
  std::string lowered_block_;
};

}  // namespace zoravik::tools
