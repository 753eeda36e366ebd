#include "tools/builtin_search.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/descriptors.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "support/utf8.hpp"
#include "tools/search_matcher.hpp"
#include "tools/search_walk.hpp"

namespace zoravik::tools {
namespace {

// A file whose first read holds a zero byte within this many bytes counts as binary.
constexpr std::size_t kBinaryCheckBytes = 512;
// Files are read in large blocks; lines are still judged one by one (a longer line grows the
// buffer and is held whole).
constexpr std::size_t kReadBlockBytes = 256 * 1024;
// After this many candidate lines of one file that turn out not to match, the rest of the file is
// tested line by line (a multi-line expression that keeps matching across lines would otherwise
// rescan the same text again and again).
constexpr int kMaxFalseCandidates = 64;

// Number of '\n' bytes, eight at a time. The bytes found are summed by a multiplication rather
// than a population count, which without -mpopcnt is a library call.
std::uint64_t count_newlines(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t x = word ^ (kOnes * '\n');
    // High bit set exactly in the bytes of x that are zero.
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x) & ~kLow7;
    count += ((zero >> 7) * kOnes) >> 56;
  }
  for (; i < text.size(); ++i) count += text[i] == '\n';
  return count;
}

// The walk joins names with '/'; like the path guard's relative path, a '\' inside a name is
// part of the name here, and bytes without a Unicode form become U+FFFD.
std::string slash_text(std::string_view relative) {
  return utf8::to_lossy(relative);
}

// The walk starts at the canonical root and never follows a link, so every path it reports is
// canonical and lies under the root: the inside-root test always holds and the relative path is
// the walk's own, without canonicalizing each file again.
class Search : public SearchWalkVisitor {
 public:
  Search(const re2::RE2& regex, const std::optional<SearchGlob>& glob, std::uint64_t limit)
      : matcher_(regex), glob_(glob), limit_(limit), buffer_(kReadBlockBytes) {
    // The tool's limit is at most 1000: one allocation holds every hit.
    hits_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 1024)));
  }

  RipgrepResponse run(const std::filesystem::path& root) {
    const auto walk_failure = walk_search_tree(root, *this);
    if (const auto failure = failure_ ? failure_ : walk_failure) {
      return search_failure(platform::os_error_text(*failure));
    }
    return search_success(std::move(hits_), truncated_, std::string(kBuiltinEngineName));
  }

 private:
  // Every entry of the walk that is not a dot-entry passes here first (errors too); false ends
  // the search.
  bool admit_entry() {
    if (failure_) return false;
    if (hits_.size() >= limit_) {
      truncated_ = true;
      return false;
    }
    return true;
  }

  // The walk's visitor.
  bool admit() override { return admit_entry(); }
  void file(int dir, const char* name, const std::string& relative) override {
    search_file(dir, name, relative);
  }

  void search_file(int dir_fd, const char* name, const std::string& relative) {
    std::optional<std::string> path_text;
    if (glob_) {
      path_text = slash_text(relative);
      if (!glob_->matches(*path_text)) return;
    }
    // Should the entry have become a FIFO or a link since it was listed, it is skipped at once.
    std::error_code open_error;
    const platform::FileHandle file = platform::open_regular_file_at(dir_fd, name, &open_error);
    if (!file.valid()) {
      // Out of descriptors, this file's hits (and every later file's) would be missing unsaid.
      if (platform::is_out_of_resources(open_error)) failure_ = open_error;
      return;
    }
    const auto first = platform::read_some(file, buffer_.data(), buffer_.size());
    if (!first) return;
    const std::size_t checked = std::min<std::size_t>(*first, kBinaryCheckBytes);
    if (std::memchr(buffer_.data(), '\0', checked) != nullptr) return;
    search_lines(file, *first, relative, path_text);
  }

  // The lines of one file, from the block already in the buffer on.
  void search_lines(const platform::FileHandle& file, std::size_t length,
                    const std::string& relative, std::optional<std::string>& path_text) {
    FileState state{relative, path_text};
    std::size_t start = 0;
    bool at_end = false;
    while (true) {
      // Fill the buffer first: a file that fits is then searched as its last block, and its
      // newlines are counted only up to its hits.
      while (!at_end && length < buffer_.size()) {
        const auto n = platform::read_some(file, buffer_.data() + length, buffer_.size() - length);
        if (!n) return;  // a read error ends this file; its hits stay
        if (*n == 0) {
          at_end = true;
        } else {
          length += *n;
        }
      }
      std::size_t end = length;
      if (!at_end) {
        const void* last = ::memrchr(buffer_.data() + start, '\n', length - start);
        end = last == nullptr
                  ? start
                  : static_cast<std::size_t>(static_cast<const char*>(last) - buffer_.data()) + 1;
      }
      if (end > start) {
        if (!search_block(std::string_view(buffer_.data() + start, end - start), at_end, state)) {
          return;
        }
        start = end;
      }
      if (at_end) return;
      if (start > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start, length - start);
        length -= start;
        start = 0;
      }
      if (length == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    }
  }

  struct FileState {
    const std::string& relative;
    std::optional<std::string>& path_text;
    std::uint64_t lines_before = 0;  // lines before the current block
    int false_candidates = 0;
  };

  // Whole lines (each ends in '\n', except perhaps the file's last). False once the limit stops
  // the file.
  bool search_block(std::string_view lines, bool last_block, FileState& state) {
    bool skipping = state.false_candidates < kMaxFalseCandidates && matcher_.can_skip_in(lines);
    if (skipping) matcher_.begin_block();
    std::size_t cursor = 0;
    std::size_t counted = 0;  // lines before this offset are in state.lines_before
    while (cursor < lines.size()) {
      if (hits_.size() >= limit_) {
        truncated_ = true;
        return false;
      }
      std::size_t line_start = cursor;
      if (skipping) {
        const std::size_t candidate = matcher_.next_candidate(lines.substr(cursor));
        if (candidate == std::string_view::npos) break;
        // A match of the empty text after the block's last line end (`^$` in multi-line mode)
        // is no line: the block ends there, and the next line, if any, starts the next block.
        if (cursor + candidate == lines.size() && lines.back() == '\n') break;
        const void* previous = ::memrchr(lines.data() + cursor, '\n', candidate);
        if (previous != nullptr) {
          line_start =
              static_cast<std::size_t>(static_cast<const char*>(previous) - lines.data()) + 1;
        }
      }
      const void* newline = std::memchr(lines.data() + line_start, '\n', lines.size() - line_start);
      const std::size_t line_end =
          newline == nullptr
              ? lines.size()
              : static_cast<std::size_t>(static_cast<const char*>(newline) - lines.data());
      std::string_view text = lines.substr(line_start, line_end - line_start);
      cursor = newline == nullptr ? lines.size() : line_end + 1;
      // Only a '\r' right before the '\n' belongs to the line ending.
      if (newline != nullptr && !text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (utf8::is_valid(text) &&
          ((skipping && matcher_.candidates_match()) || matcher_.matches(text))) {
        state.lines_before += count_newlines(lines.substr(counted, line_start - counted));
        counted = line_start;
        if (!state.path_text) state.path_text = slash_text(state.relative);
        hits_.push_back(RipgrepHit{*state.path_text, std::string(text), state.lines_before + 1});
      } else if (skipping && matcher_.rescans() &&
                 ++state.false_candidates >= kMaxFalseCandidates) {
        skipping = false;
      }
    }
    if (!last_block) state.lines_before += count_newlines(lines.substr(counted));
    return true;
  }

  LineMatcher matcher_;
  const std::optional<SearchGlob>& glob_;
  std::uint64_t limit_;
  std::vector<char> buffer_;
  std::vector<RipgrepHit> hits_;
  bool truncated_ = false;
  std::optional<std::error_code> failure_;  // ends the search: the answer is this error
};

}  // namespace

RipgrepResponse fallback_search(const std::filesystem::path& root, const re2::RE2& regex,
                                const std::optional<SearchGlob>& glob_matcher,
                                std::uint64_t limit) {
  return Search(regex, glob_matcher, limit).run(root);
}

}  // namespace zoravik::tools
