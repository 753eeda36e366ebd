/*
 * Turns the built-in search's file globs into RE2 expressions and matches root-relative paths
 * against them. A Translator walks the glob once, left to right, appending regex text to out_ and
 * advancing pos_. A stack of open '{' groups and a flag marking the start of a branch decide how
 * "**" and ',' are read. search_glob_to_regex runs the Translator; SearchGlob::compile builds the
 * RE2 with the quiet options and keeps the regex text next to it. A malformed glob gives nullopt
 * at either step.
 */
#include "tools/search_glob.hpp"

#include <re2/re2.h>

#include <vector>

#include "tools/search_regex.hpp"

namespace zoravik::tools {
namespace {

constexpr std::string_view kAnyText = ".*";
// "**" components: "**/x" also matches "x" at the top, "x/**" needs something below x,
// "x/**/y" also matches "x/y".
constexpr std::string_view kRecursivePrefix = "(?:/?|.*/)";
constexpr std::string_view kRecursiveSuffix = "/.*";
constexpr std::string_view kRecursiveMiddle = "(?:/|/.*/)";

void append_literal(std::string& out, std::string_view text) {
  // '/' stays bare so that a following "**" can recognise the component boundary.
  if (text == "/") {
    out.push_back('/');
    return;
  }
  // Every other character is escaped by RE2 so that it matches only itself.
  out += RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

// One character of a class, escaped for use inside an RE2 class.
void append_class_char(std::string& out, std::string_view ch) {
  // Escaping these keeps a member such as ']', '^' or '-' from being read by RE2 as a bracket,
  // negation or range.
  if (ch.size() == 1 &&
      (ch[0] == '\\' || ch[0] == ']' || ch[0] == '[' || ch[0] == '^' || ch[0] == '-')) {
    out.push_back('\\');
  }
  out += ch;
}

// Length of the UTF-8 sequence starting with this byte (1 for stray bytes).
std::size_t char_length(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A lead byte whose sequence would run past the end is taken alone, so substr never reaches
  // beyond the glob.
  return i + n <= text.size() ? n : 1;
}

class Translator {
 public:
  explicit Translator(std::string_view glob) : glob_(glob) {}

  std::optional<std::string> run() {
    if (glob_ == "**") return std::string(kAnyText);
    while (pos_ < glob_.size()) {
      const char c = glob_[pos_];
      if (c == '*') {
        star();
      } else if (c == '?') {
        emit(".", pos_ + 1);
      } else if (c == '[') {
        if (!char_class()) return std::nullopt;
      } else if (c == '{') {
        out_ += "(?:";
        ++pos_;
        open_alternatives_.push_back(true);
        branch_start_ = true;
      } else if (c == '}' && !open_alternatives_.empty()) {
        open_alternatives_.pop_back();
        emit(")", pos_ + 1);
      } else if (c == '}') {
        return std::nullopt;
      } else if (c == ',' && !open_alternatives_.empty()) {
        out_ += "|";
        ++pos_;
        branch_start_ = true;
      } else {
        const std::size_t n = char_length(glob_, pos_);
        append_literal(out_, glob_.substr(pos_, n));
        pos_ += n;
        mark_token();
      }
    }
    if (!open_alternatives_.empty()) return std::nullopt;
    return "(?s)" + out_;
  }

 private:
  void mark_token() { branch_start_ = false; }

  void star() {
    const bool double_star = pos_ + 1 < glob_.size() && glob_[pos_ + 1] == '*';
    if (!double_star) {
      emit(kAnyText, pos_ + 1);
      return;
    }
    const std::size_t after = pos_ + 2;
    const bool slash_follows = after < glob_.size() && glob_[after] == '/';
    // "**" counts as a whole component only when it ends at the glob's end, before '/', or before
    // a branch's ',' or '}'.
    const bool ends_component =
        after == glob_.size() || slash_follows ||
        (!open_alternatives_.empty() && (glob_[after] == ',' || glob_[after] == '}'));
    const bool first_token = pos_ == 0 || branch_start_;
    if (first_token && ends_component) {
      // "**/rest" (or "**" alone in a branch): any leading directories, or none.
      emit(slash_follows ? kRecursivePrefix : kAnyText, slash_follows ? after + 1 : after);
      return;
    }
    if (pos_ > 0 && glob_[pos_ - 1] == '/' && ends_component && ends_with_slash_literal()) {
      out_.resize(out_.size() - 1);  // the '/' is part of the recursive form
      emit(slash_follows ? kRecursiveMiddle : kRecursiveSuffix, slash_follows ? after + 1 : after);
      return;
    }
    // Any other "**", such as "a**b", acts as two single stars, since '*' already crosses '/'.
    out_ += kAnyText;
    emit(kAnyText, after);
  }

  // Appends a translated token and continues the glob at `next`.
  void emit(std::string_view regex, std::size_t next) {
    out_ += regex;
    pos_ = next;
    mark_token();
  }

  bool ends_with_slash_literal() const { return !out_.empty() && out_.back() == '/'; }

  // "[...]": false when the class is not closed or a range is reversed.
  bool char_class() {
    std::size_t i = pos_ + 1;
    std::string body;
    bool negated = false;
    if (i < glob_.size() && (glob_[i] == '!' || glob_[i] == '^')) {
      negated = true;
      ++i;
    }
    bool first = true;
    while (true) {
      // Running off the end without a closing ']' means the class is unclosed.
      if (i >= glob_.size()) return false;
      // A ']' right after '[' or the negation mark is a member, as in "[]a]".
      if (glob_[i] == ']' && !first) break;
      first = false;
      const std::size_t n = char_length(glob_, i);
      std::string_view low = glob_.substr(i, n);
      i += n;
      // A '-' between two characters makes a range; at either end it is itself.
      if (i + 1 < glob_.size() && glob_[i] == '-' && glob_[i + 1] != ']') {
        const std::size_t m = char_length(glob_, i + 1);
        std::string_view high = glob_.substr(i + 1, m);
        // Ranges compare code points, so "[z-a]" fails while "[a-z]" passes.
        if (decode(high) < decode(low)) return false;
        append_class_char(body, low);
        body += "-";
        append_class_char(body, high);
        i += 1 + m;
        continue;
      }
      append_class_char(body, low);
    }
    out_ += negated ? "[^" : "[";
    out_ += body;
    out_ += "]";
    pos_ = i + 1;
    mark_token();
    return true;
  }

  static std::uint32_t decode(std::string_view ch) {
    const auto b = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(ch[k]));
    };
    switch (ch.size()) {
      case 2:
        return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      case 3:
        return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      case 4:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      default:
        return b(0);
    }
  }

  std::string_view glob_;
  std::size_t pos_ = 0;
  std::string out_;
  // One entry per unclosed '{'; only the count is read.
  std::vector<bool> open_alternatives_;
  // True just after '{' or ',', so a "**" that opens a branch is read as a leading component.
  bool branch_start_ = false;
};

}  // namespace

std::optional<std::string> search_glob_to_regex(std::string_view glob) {
  return Translator(glob).run();
}

std::optional<SearchGlob> SearchGlob::compile(std::string_view glob) {
  auto regex_text = search_glob_to_regex(glob);
  if (!regex_text) return std::nullopt;
  auto regex = std::make_shared<const RE2>(*regex_text, quiet_regex_options());
  // RE2 can still reject the translated text, and that also gives nullopt.
  if (!regex->ok()) return std::nullopt;
  return SearchGlob(std::move(*regex_text), std::move(regex));
}

bool SearchGlob::matches(std::string_view relative_path) const {
  // FullMatch anchors both ends, so "*.rs" accepts "a/b.rs" but not "b.rsx".
  return RE2::FullMatch(re2::StringPiece(relative_path.data(), relative_path.size()), *regex_);
}

}  // namespace zoravik::tools
