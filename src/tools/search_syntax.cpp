#include "tools/search_syntax.hpp"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "support/utf8.hpp"

namespace zoravik::tools {
namespace {

// Parse errors unwind the recursive descent; parse_search_syntax returns them as values.
struct SyntaxError {
  std::string reason;
};

[[noreturn]] void fail(std::string reason) {
  throw SyntaxError{std::move(reason)};
}

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 200;

// Unicode White_Space and \w. RE2 has no Alphabetic property: letters, marks and letter numbers
// cover it except for the circled and squared Latin letters, listed by hand.
constexpr std::string_view kDigitItems = "\\p{Nd}";
constexpr std::string_view kSpaceItems = "\\x{9}-\\x{D}\\x{85}\\p{Z}";
constexpr std::string_view kWordItems =
    "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}"
    "\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";

constexpr std::array<std::string_view, 14> kPosixNames = {
    "alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
    "lower", "print", "punct", "space", "upper", "word",  "xdigit"};

// ASCII members of the POSIX classes (ripgrep reads them as ASCII in every mode).
CodepointSet posix_members(std::string_view name) {
  if (name == "alnum") return {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
  if (name == "alpha") return {{'A', 'Z'}, {'a', 'z'}};
  if (name == "ascii") return {{0, 0x7F}};
  if (name == "blank") return {{'\t', '\t'}, {' ', ' '}};
  if (name == "cntrl") return {{0, 0x1F}, {0x7F, 0x7F}};
  if (name == "digit") return {{'0', '9'}};
  if (name == "graph") return {{'!', '~'}};
  if (name == "lower") return {{'a', 'z'}};
  if (name == "print") return {{' ', '~'}};
  if (name == "punct") return {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}};
  if (name == "space") return {{'\t', '\r'}, {' ', ' '}};
  if (name == "upper") return {{'A', 'Z'}};
  if (name == "word") return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  return {{'0', '9'}, {'A', 'F'}, {'a', 'f'}};  // xdigit
}

CodepointSet ascii_perl_members(char name) {
  switch (name) {
    case 'd':
      return posix_members("digit");
    case 's':
      return {{'\t', '\r'}, {' ', ' '}};
    default:
      return posix_members("word");
  }
}

CodepointSet normalized(CodepointSet set) {
  std::sort(set.begin(), set.end(),
            [](const CodepointRange& a, const CodepointRange& b) { return a.first < b.first; });
  CodepointSet out;
  for (const auto& r : set) {
    if (!out.empty() && r.first <= out.back().last + 1) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

CodepointSet set_union(CodepointSet a, const CodepointSet& b) {
  a.insert(a.end(), b.begin(), b.end());
  return normalized(std::move(a));
}

CodepointSet complement(const CodepointSet& set, char32_t top) {
  CodepointSet out;
  char32_t next = 0;
  for (const auto& r : set) {
    if (r.first > top) break;
    if (r.first > next) out.push_back({next, r.first - 1});
    next = r.last + 1;
  }
  if (next <= top) out.push_back({next, top});
  return out;
}

CodepointSet intersection(const CodepointSet& a, const CodepointSet& b, char32_t top) {
  return complement(set_union(complement(a, top), complement(b, top)), top);
}

CodepointSet difference(const CodepointSet& a, const CodepointSet& b, char32_t top) {
  return intersection(a, complement(b, top), top);
}

CodepointSet symmetric_difference(const CodepointSet& a, const CodepointSet& b, char32_t top) {
  return set_union(difference(a, b, top), difference(b, a, top));
}

// ASCII-only case folding, as ripgrep folds classes outside Unicode mode.
CodepointSet ascii_folded(const CodepointSet& set) {
  CodepointSet out = set;
  for (const auto& r : set) {
    for (char32_t c = std::max<char32_t>(r.first, 'A'); c <= std::min<char32_t>(r.last, 'Z'); ++c) {
      out.push_back({c + 32, c + 32});
    }
    for (char32_t c = std::max<char32_t>(r.first, 'a'); c <= std::min<char32_t>(r.last, 'z'); ++c) {
      out.push_back({c - 32, c - 32});
    }
  }
  return normalized(std::move(out));
}

// The capital of an ASCII letter when the set is that letter in both cases and nothing else.
// RE2 reads such a class as the letter case-folded, and where it merges the alternatives of an
// alternation into one class it folds that letter the Unicode way: k takes in the Kelvin sign,
// s the long s. Such a class is therefore written as two alternatives, which RE2 merges into a
// class of just the two letters.
std::optional<char32_t> ascii_case_pair(const CodepointSet& set) {
  if (set.size() != 2 || set[0].first != set[0].last || set[1].first != set[1].last) {
    return std::nullopt;
  }
  const char32_t capital = set[0].first;
  if (capital < 'A' || capital > 'Z' || set[1].first != capital + 32) return std::nullopt;
  return capital;
}

std::string hex_escape(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "\\x{%X}", static_cast<unsigned>(c));
  return text;
}

std::string class_text(const CodepointSet& set) {
  std::string out = "[";
  for (const auto& r : set) {
    out += hex_escape(r.first);
    if (r.last != r.first) out += "-" + hex_escape(r.last);
  }
  return out + "]";
}

// Every scalar value in order, so that the runs RE2 finds of a class are its ranges.
const std::string& all_codepoints() {
  static const std::string text = [] {
    std::string out;
    out.reserve(4 * 0x110000);
    for (char32_t c = 0; c <= kMaxCodepoint; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      utf8::append(out, c);
    }
    return out;
  }();
  return text;
}

char32_t decode_at(std::string_view text, std::size_t at) {
  return utf8::decode(text, at, utf8::sequence_length(text, at));
}

CodepointSet compute_members(const std::string& re2_class, bool fold) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);
  const RE2 runs((fold ? "(?i:" : "(?:") + re2_class + ")+", options);
  if (!runs.ok()) fail(runs.error());
  const std::string& all = all_codepoints();
  const re2::StringPiece text(all);
  CodepointSet out;
  std::size_t at = 0;
  re2::StringPiece match;
  while (at < all.size() && runs.Match(text, at, all.size(), RE2::UNANCHORED, &match, 1)) {
    const auto begin = static_cast<std::size_t>(match.data() - all.data());
    const std::size_t end = begin + match.size();
    std::size_t last = end - 1;
    while ((static_cast<unsigned char>(all[last]) & 0xC0) == 0x80) --last;
    out.push_back({decode_at(all, begin), decode_at(all, last)});
    at = end;
  }
  return out;
}

// Unicode property names as ripgrep reads them (case, spaces, '_' and '-' ignored), mapped to
// RE2 class items. Properties RE2 does not have are refused.
std::string loose(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '_' || c == '-') continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return out;
}

const std::map<std::string, std::string>& general_categories() {
  static const std::map<std::string, std::string> names = [] {
    const std::pair<const char*, const char*> pairs[] = {
        {"Cc", "control"},
        {"Cf", "format"},
        {"Co", "privateuse"},
        {"L", "letter"},
        {"Ll", "lowercaseletter"},
        {"Lm", "modifierletter"},
        {"Lo", "otherletter"},
        {"Lt", "titlecaseletter"},
        {"Lu", "uppercaseletter"},
        {"M", "mark"},
        {"Mc", "spacingmark"},
        {"Me", "enclosingmark"},
        {"Mn", "nonspacingmark"},
        {"N", "number"},
        {"Nd", "decimalnumber"},
        {"Nl", "letternumber"},
        {"No", "othernumber"},
        {"P", "punctuation"},
        {"Pc", "connectorpunctuation"},
        {"Pd", "dashpunctuation"},
        {"Pe", "closepunctuation"},
        {"Pf", "finalpunctuation"},
        {"Pi", "initialpunctuation"},
        {"Po", "otherpunctuation"},
        {"Ps", "openpunctuation"},
        {"S", "symbol"},
        {"Sc", "currencysymbol"},
        {"Sk", "modifiersymbol"},
        {"Sm", "mathsymbol"},
        {"So", "othersymbol"},
        {"Z", "separator"},
        {"Zl", "lineseparator"},
        {"Zp", "paragraphseparator"},
        {"Zs", "spaceseparator"},
    };
    std::map<std::string, std::string> out;
    for (const auto& [code, name] : pairs) {
      out[loose(code)] = std::string("\\p{") + code + "}";
      out[name] = std::string("\\p{") + code + "}";
    }
    out["combiningmark"] = "\\p{M}";
    out["digit"] = "\\p{Nd}";
    out["punct"] = "\\p{P}";
    return out;
  }();
  return names;
}

const std::map<std::string, std::string>& scripts() {
  static const std::map<std::string, std::string> names = [] {
    constexpr std::string_view kScripts =
        "Adlam Ahom Anatolian_Hieroglyphs Arabic Armenian Avestan Balinese Bamum Bassa_Vah Batak "
        "Bengali Bhaiksuki Bopomofo Brahmi Braille Buginese Buhid Canadian_Aboriginal Carian "
        "Caucasian_Albanian Chakma Cham Cherokee Chorasmian Common Coptic Cuneiform Cypriot "
        "Cypro_Minoan Cyrillic Deseret Devanagari Dives_Akuru Dogra Duployan "
        "Egyptian_Hieroglyphs Elbasan Elymaic Ethiopic Georgian Glagolitic Gothic Grantha Greek "
        "Gujarati Gunjala_Gondi Gurmukhi Han Hangul Hanifi_Rohingya Hanunoo Hatran Hebrew "
        "Hiragana Imperial_Aramaic Inherited Inscriptional_Pahlavi Inscriptional_Parthian "
        "Javanese Kaithi Kannada Katakana Kayah_Li Kharoshthi Khitan_Small_Script Khmer Khojki "
        "Khudawadi Lao Latin Lepcha Limbu Linear_A Linear_B Lisu Lycian Lydian Mahajani Makasar "
        "Malayalam Mandaic Manichaean Marchen Masaram_Gondi Medefaidrin Meetei_Mayek "
        "Mende_Kikakui Meroitic_Cursive Meroitic_Hieroglyphs Miao Modi Mongolian Mro Multani "
        "Myanmar Nabataean Nandinagari New_Tai_Lue Newa Nko Nushu Nyiakeng_Puachue_Hmong Ogham "
        "Ol_Chiki Old_Hungarian Old_Italic Old_North_Arabian Old_Permic Old_Persian Old_Sogdian "
        "Old_South_Arabian Old_Turkic Old_Uyghur Oriya Osage Osmanya Pahawh_Hmong Palmyrene "
        "Pau_Cin_Hau Phags_Pa Phoenician Psalter_Pahlavi Rejang Runic Samaritan Saurashtra "
        "Sharada Shavian Siddham SignWriting Sinhala Sogdian Sora_Sompeng Soyombo Sundanese "
        "Syloti_Nagri Syriac Tagalog Tagbanwa Tai_Le Tai_Tham Tai_Viet Takri Tamil Tangsa "
        "Tangut Telugu Thaana Thai Tibetan Tifinagh Tirhuta Toto Ugaritic Vai Vithkuqi Wancho "
        "Warang_Citi Yezidi Yi Zanabazar_Square";
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < kScripts.size()) {
      std::size_t end = kScripts.find(' ', at);
      if (end == std::string_view::npos) end = kScripts.size();
      const std::string_view name = kScripts.substr(at, end - at);
      out[loose(name)] = "\\p{" + std::string(name) + "}";
      at = end + 1;
    }
    return out;
  }();
  return names;
}

// ripgrep's loose reading of a property name or value: an "is" before it is ignored too
// (IsGreek is Greek), except in "isc".
std::string loose_symbol(std::string_view spelled) {
  std::string name = loose(spelled);
  if (name.size() > 2 && name.starts_with("is") && name != "isc") name.erase(0, 2);
  return name;
}

std::string range_items(const CodepointSet& set) {
  std::string out;
  for (const auto& range : set) {
    out += hex_escape(range.first);
    if (range.last != range.first) out += "-" + hex_escape(range.last);
  }
  return out;
}

// A property RE2 does not know, from ICU's Unicode data, as a flat list of ranges. `kind` is
// empty (a binary property, a general category or a script, tried in ripgrep's order) or one of
// the kinds ripgrep reads with a value.
std::optional<std::string> icu_property_items(const std::string& kind, const std::string& name) {
  static const std::map<std::string, std::string> kKinds = {
      {"", ""},          {"gc", "gc="},   {"generalcategory", "gc="},   {"sc", "sc="},
      {"script", "sc="}, {"scx", "scx="}, {"scriptextensions", "scx="}, {"age", "age="}};
  const auto icu_kind = kKinds.find(kind);
  if (icu_kind == kKinds.end() || name.empty()) return std::nullopt;
  // Only the characters of a loose name reach ICU's pattern syntax.
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) return std::nullopt;
  }
  std::string pattern = "[\\p{" + icu_kind->second + name + "}]";
  if (kind.empty() && name == "assigned") pattern = "[^\\p{Cn}]";
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pattern), status);
  if (U_FAILURE(status)) return std::nullopt;
  set.remove(0xD800, 0xDFFF);  // never in valid UTF-8 text
  if (set.isEmpty()) return std::nullopt;
  CodepointSet ranges;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    ranges.push_back(
        {static_cast<char32_t>(set.getRangeStart(i)), static_cast<char32_t>(set.getRangeEnd(i))});
  }
  return range_items(ranges);
}

// RE2 class items for a Unicode property as ripgrep names it.
std::string property_items(std::string_view spelled) {
  std::string name = loose(spelled);
  std::string kind;
  if (const std::size_t eq = name.find_first_of("=:"); eq != std::string::npos) {
    kind = loose_symbol(name.substr(0, eq));
    name = name.substr(eq + 1);
  }
  name = loose_symbol(name);
  const bool any_kind = kind.empty();
  if (any_kind || kind == "gc" || kind == "generalcategory") {
    if (name == "any" && any_kind) return "\\x{0}-\\x{10FFFF}";
    if ((name == "ascii") && any_kind) return "\\x{0}-\\x{7F}";
    if ((name == "whitespace" || name == "wspace" || name == "space") && any_kind) {
      return std::string(kSpaceItems);
    }
    if (const auto it = general_categories().find(name); it != general_categories().end()) {
      return it->second;
    }
  }
  if (any_kind || kind == "sc" || kind == "script") {
    if (const auto it = scripts().find(name); it != scripts().end()) return it->second;
  }
  if (auto items = icu_property_items(kind, name)) return *items;
  fail("Unicode property not found: " + std::string(spelled));
}

bool is_ascii_word(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Escapes that stand for the punctuation character itself in ripgrep's syntax.
bool is_rg_meta(char32_t c) {
  return c < 0x80 && std::string_view("\\.+*?()|[]{}^$#&-~").find(static_cast<char>(c)) !=
                         std::string_view::npos;
}

struct Flags {
  bool fold = false;
  bool unicode = true;
  bool verbose = false;
};

// One operand of a class set operation, or a whole class body.
struct ClassPart {
  std::string items;           // RE2 class items (flat form)
  CodepointSet computed;       // members that could not be written as items
  bool needs_members = false;  // `computed` (or Unicode mode's negations) in play
  CodepointSet listed;         // the characters and ranges among `items`
  bool only_listed = true;     // `items` holds nothing else (no property, no \w, \d, \s)
  bool only_newline = true;    // nothing but "\n" written so far
  bool empty = true;
};

class Parser {
 public:
  Parser(std::string_view pattern, SyntaxDialect dialect) : p_(pattern), dialect_(dialect) {}

  SyntaxNode parse() {
    Flags flags;
    SyntaxNode node = alternation(flags, 0);
    if (at_ != p_.size()) fail("unopened group");  // a stray ')'
    return node;
  }

 private:
  bool rg() const { return dialect_ == SyntaxDialect::Ripgrep; }
  bool done() const { return at_ >= p_.size(); }
  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < p_.size() ? p_[at_ + ahead] : '\0';
  }

  char32_t next_char() {
    if (done()) fail("unexpected end of the expression");
    const std::size_t length = utf8::sequence_length(p_, at_);
    if (length == 0) fail("invalid UTF-8");
    const char32_t c = utf8::decode(p_, at_, length);
    at_ += length;
    return c;
  }

  void skip_space(const Flags& flags) {
    if (!flags.verbose) return;
    while (!done()) {
      const char c = peek();
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++at_;
      } else if (c == '#') {
        while (!done() && peek() != '\n') ++at_;
      } else {
        break;
      }
    }
  }

  SyntaxNode alternation(Flags& flags, int depth) {
    if (depth > kMaxDepth) fail("expression nested too deeply");
    std::vector<SyntaxNode> branches;
    branches.push_back(concat(flags, depth));
    while (!done() && peek() == '|') {
      ++at_;
      branches.push_back(concat(flags, depth));
    }
    if (branches.size() == 1) return std::move(branches.front());
    SyntaxNode node;
    node.kind = SyntaxNode::Kind::Alternate;
    node.children = std::move(branches);
    return node;
  }

  SyntaxNode concat(Flags& flags, int depth) {
    SyntaxNode node;
    node.kind = SyntaxNode::Kind::Concat;
    while (true) {
      skip_space(flags);
      if (done() || peek() == '|' || peek() == ')') break;
      const char c = peek();
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        if (node.children.empty()) fail("repetition operator missing expression");
        repeat(node.children.back(), flags);
        continue;
      }
      if (c == '(') {
        ++at_;
        if (peek() == '?') {
          ++at_;
          if (peek() == 'P' && peek(1) == '<') {
            at_ += 2;
            const std::size_t close = p_.find('>', at_);
            if (close == std::string_view::npos || close == at_) fail("invalid capture group name");
            at_ = close + 1;
          } else {
            Flags inner = flags;
            const bool scoped = flag_group(inner);
            if (!scoped) {  // (?flags): the rest of the enclosing group
              flags = inner;
              continue;
            }
            node.children.push_back(group(inner, depth));
            continue;
          }
        }
        Flags inner = flags;
        node.children.push_back(group(inner, depth));
        continue;
      }
      node.children.push_back(atom(flags));
    }
    if (node.children.empty()) return SyntaxNode{};
    if (node.children.size() == 1) return std::move(node.children.front());
    return node;
  }

  SyntaxNode group(Flags& inner, int depth) {
    SyntaxNode node = alternation(inner, depth + 1);
    if (done() || peek() != ')') fail("unclosed group");
    ++at_;
    return node;
  }

  // After "(?": reads flags up to ':' (true: a group follows) or ')' (false).
  bool flag_group(Flags& flags) {
    bool negate = false;
    bool any = false;
    std::string seen;
    while (true) {
      if (done()) fail("unclosed group");
      const char c = p_[at_++];
      if (c == ':' || c == ')') {
        if (negate && !any) fail("dangling flag negation operator");
        if (c == ')' && seen.empty()) fail("repetition operator missing expression");
        return c == ':';
      }
      if (c == '-') {
        if (negate) fail("repeated negation");
        negate = true;
        any = false;
        continue;
      }
      if (seen.find(c) != std::string::npos) fail("duplicate flag");
      seen.push_back(c);
      any = true;
      switch (c) {
        case 'i':
          flags.fold = !negate;
          break;
        case 'm':
        case 's':
        case 'U':
          break;  // on one line's text these change nothing that can be seen
        case 'u':
          if (!rg()) fail("unrecognized flag");
          flags.unicode = !negate;
          break;
        case 'x':
          if (!rg()) fail("unrecognized flag");
          flags.verbose = !negate;
          break;
        default:
          fail("unrecognized flag");
      }
    }
  }

  // White space around a count's number is skipped by ripgrep whatever the flags (x{ 2 , 3 }).
  void skip_count_space(const Flags& flags) {
    skip_space(flags);
    if (!rg()) return;
    while (!done()) {
      const std::size_t length = utf8::sequence_length(p_, at_);
      if (length == 0 || !utf8::is_white_space(utf8::decode(p_, at_, length))) break;
      at_ += length;
      skip_space(flags);
    }
  }

  std::uint32_t decimal(const Flags& flags) {
    skip_count_space(flags);
    std::uint64_t value = 0;
    bool any = false;
    while (!done() && peek() >= '0' && peek() <= '9') {
      value = value * 10 + static_cast<unsigned>(p_[at_++] - '0');
      any = true;
      if (value > 100000) fail("repetition count too large");
      skip_space(flags);  // verbose mode only: x{1 0} is ten
    }
    if (!any) fail("repetition quantifier expects a valid decimal");
    skip_count_space(flags);
    return static_cast<std::uint32_t>(value);
  }

  void repeat(SyntaxNode& target, const Flags& flags) {
    SyntaxNode node;
    node.kind = SyntaxNode::Kind::Repeat;
    const char c = p_[at_++];
    if (c == '*') {
      node.min = 0;
      node.max = kUnbounded;
    } else if (c == '+') {
      node.min = 1;
      node.max = kUnbounded;
    } else if (c == '?') {
      node.min = 0;
      node.max = 1;
    } else {
      node.min = decimal(flags);
      node.max = node.min;
      if (peek() == ',') {
        ++at_;
        skip_space(flags);
        node.max = peek() == '}' ? kUnbounded : decimal(flags);
      }
      if (peek() != '}') fail("unclosed counted repetition");
      ++at_;
      if (node.min > node.max) fail("invalid repetition count range, the start must be <= the end");
    }
    if (peek() == '?') ++at_;  // lazy: the same lines match
    node.children.push_back(std::move(target));
    target = std::move(node);
  }

  static SyntaxNode literal(char32_t c, const Flags& flags) {
    SyntaxNode node;
    if (!flags.unicode && flags.fold && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      node.kind = SyntaxNode::Kind::Class;  // ASCII folding only: k does not find the Kelvin sign
      node.members = ascii_folded({{c, c}});
      node.re2_class = class_text(*node.members);
      return node;
    }
    node.kind = SyntaxNode::Kind::Literal;
    node.ch = c;
    node.fold = flags.fold && flags.unicode;
    return node;
  }

  static SyntaxNode class_node(std::string re2_class, const Flags& flags) {
    SyntaxNode node;
    node.kind = SyntaxNode::Kind::Class;
    node.re2_class = std::move(re2_class);
    node.fold = flags.fold;
    return node;
  }

  static SyntaxNode computed_class(const CodepointSet& members) {
    if (members.empty()) fail("empty character classes are not allowed");
    SyntaxNode node;
    node.kind = SyntaxNode::Kind::Class;
    node.members = members;
    node.re2_class = class_text(members);
    return node;
  }

  SyntaxNode atom(const Flags& flags) {
    const char32_t c = next_char();
    switch (c) {
      case '[':
        return bracket_class(flags);
      case '.': {
        if (!flags.unicode) fail("'.' outside Unicode mode matches single bytes, not supported");
        SyntaxNode node;
        node.kind = SyntaxNode::Kind::Class;
        node.re2_class = ".";
        return node;
      }
      case '^': {
        SyntaxNode node;
        node.kind = SyntaxNode::Kind::LineStart;
        return node;
      }
      case '$': {
        SyntaxNode node;
        node.kind = SyntaxNode::Kind::LineEnd;
        return node;
      }
      case '\\':
        return escape(flags);
      case '\n':
        fail("the literal \"\\n\" is not allowed in a regex");
      default:
        if (!flags.unicode && c >= 0x80) fail("Unicode not allowed here");
        return literal(c, flags);
    }
  }

  // A literal code point from a hex escape (after the 'x', 'u' or 'U'), or the byte value of
  // \xHH outside Unicode mode.
  char32_t hex_escape_value(char kind) {
    std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
    bool braced = false;
    if (peek() == '{') {
      ++at_;
      braced = true;
      digits = 8;
    }
    std::uint32_t value = 0;
    std::size_t count = 0;
    while (count < digits && !done() && std::isxdigit(static_cast<unsigned char>(peek()))) {
      const char d = p_[at_++];
      value = value * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(d))
                                                          ? d - '0'
                                                          : (d | 0x20) - 'a' + 10);
      ++count;
    }
    if (braced) {
      if (peek() != '}' || count == 0) fail("invalid hexadecimal digit");
      ++at_;
    } else if (count != digits) {
      fail("invalid hexadecimal digit");
    }
    if (value > kMaxCodepoint || (value >= 0xD800 && value <= 0xDFFF)) {
      fail("hexadecimal literal is not a Unicode scalar value");
    }
    return value;
  }

  // Property name after \p or \P.
  std::string property_name() {
    if (peek() == '{') {
      const std::size_t close = p_.find('}', at_);
      if (close == std::string_view::npos) fail("unclosed Unicode class");
      const std::string name(p_.substr(at_ + 1, close - at_ - 1));
      at_ = close + 1;
      return name;
    }
    const char32_t c = next_char();
    std::string name;
    utf8::append(name, c);
    return name;
  }

  // An escape outside a class.
  SyntaxNode escape(const Flags& flags) {
    const char32_t c = next_char();
    SyntaxNode node;
    switch (c) {
      case 'b':
      case 'B': {
        const bool unicode_boundary = flags.unicode && rg();
        node.kind = c == 'b' ? (unicode_boundary ? SyntaxNode::Kind::WordBoundary
                                                 : SyntaxNode::Kind::AsciiWordBoundary)
                             : (unicode_boundary ? SyntaxNode::Kind::NotWordBoundary
                                                 : SyntaxNode::Kind::AsciiNotWordBoundary);
        return node;
      }
      case 'A':
        node.kind = SyntaxNode::Kind::LineStart;
        return node;
      case 'z':
        node.kind = SyntaxNode::Kind::LineEnd;
        return node;
      default:
        break;
    }
    ClassPart part;
    if (class_escape(c, flags, part, /*in_class=*/false)) {
      return finish_class(part, false, flags);
    }
    const char32_t value = escaped_literal(c, flags);
    if (value == '\n' && rg()) fail("the literal \"\\n\" is not allowed in a regex");
    return literal(value, flags);
  }

  // Literal escapes, shared by classes: the character they stand for.
  char32_t escaped_literal(char32_t c, const Flags& flags) {
    switch (c) {
      case 'a':
        return 7;
      case 'f':
        return 12;
      case 't':
        return 9;
      case 'n':
        return 10;
      case 'r':
        return 13;
      case 'v':
        return 11;
      case 'x':
      case 'u':
      case 'U': {
        if (c != 'x' && !rg()) fail("invalid escape sequence");
        const char32_t value = hex_escape_value(static_cast<char>(c));
        if (!flags.unicode && value >= 0x80) {
          fail("bytes above \\x7F outside Unicode mode are not supported by the built-in search");
        }
        return value;
      }
      default:
        break;
    }
    if (c >= '0' && c <= '9') fail("backreferences are not supported");
    if (rg() ? is_rg_meta(c) : (c < 0x80 && !is_ascii_word(c))) return c;
    if (rg() && flags.verbose && c == ' ') return c;
    fail("unrecognized escape sequence");
  }

  // Class-like escapes (\d \s \w, their negations, \p and \P) added to `part`; false for any
  // other escape.
  bool class_escape(char32_t c, const Flags& flags, ClassPart& part, bool in_class) {
    const bool negated = c == 'D' || c == 'S' || c == 'W' || c == 'P';
    const char lower = static_cast<char>(c | 0x20);
    if (c >= 0x80 || (lower != 'd' && lower != 's' && lower != 'w' && lower != 'p')) return false;
    part.empty = false;
    part.only_newline = false;
    part.only_listed = false;
    if (!rg()) {  // opaque for the pre-filter
      if (lower == 'p') property_name();
      part.items += "\\p{L}";
      return true;
    }
    if (!flags.unicode) {
      if (lower == 'p') fail("Unicode not allowed here");
      CodepointSet members = ascii_perl_members(lower);
      if (negated) members = complement(members, 0xFF);
      add_members(part, members);
      return true;
    }
    std::string items;
    if (lower == 'p') {
      items = property_items(property_name());
    } else {
      items = std::string(lower == 'd' ? kDigitItems : lower == 's' ? kSpaceItems : kWordItems);
    }
    if (!negated) {
      part.items += items;
    } else if (lower == 'p') {
      part.items += items.rfind("\\p{", 0) == 0 ? "\\P" + items.substr(2) : "";
      if (items.rfind("\\p{", 0) != 0) {
        add_members(part, complement(class_members("[" + items + "]", flags.fold), kMaxCodepoint));
      }
    } else if (!in_class) {
      // Outside a class the negation is a class of its own.
      part.items = "^" + items;
    } else {
      add_members(part, complement(class_members("[" + items + "]", flags.fold), kMaxCodepoint));
    }
    return true;
  }

  static void add_members(ClassPart& part, const CodepointSet& members) {
    part.computed = set_union(std::move(part.computed), members);
    part.needs_members = true;
    part.empty = false;
  }

  static void add_literal(ClassPart& part, char32_t first, char32_t last) {
    part.empty = false;
    if (!(first == '\n' && last == '\n')) part.only_newline = false;
    part.items += hex_escape(first);
    if (last != first) part.items += "-" + hex_escape(last);
    part.listed = set_union(std::move(part.listed), {{first, last}});
  }

  // The members of a class part, computed.
  static CodepointSet members_of(const ClassPart& part, const Flags& flags) {
    CodepointSet members = part.computed;
    // Folding applies to the whole union, also to members that were computed unfolded.
    if (flags.fold && !members.empty()) members = class_members(class_text(members), true);
    if (!part.items.empty()) {
      // Outside Unicode mode every item is computed as it is read.
      if (!flags.unicode) throw std::logic_error("class items outside Unicode mode");
      members = set_union(std::move(members), class_members("[" + part.items + "]", flags.fold));
    }
    return members;
  }

  SyntaxNode finish_class(ClassPart& part, bool negated, const Flags& flags) {
    if (!rg()) return class_node("[" + std::string(negated ? "^" : "") + part.items + "]", flags);
    if (part.only_newline && !part.empty) fail("the literal \"\\n\" is not allowed in a regex");
    if (!flags.unicode) {
      CodepointSet members = flags.fold ? ascii_folded(part.computed) : part.computed;
      if (negated) members = complement(members, 0xFF);
      if (!members.empty() && members.back().last >= 0x80) {
        fail("a class outside Unicode mode that matches bytes above \\x7F is not supported");
      }
      return computed_class(members);
    }
    if (!part.needs_members) {
      if (!flags.fold && part.only_listed) {
        // A letter in both cases is written otherwise (ascii_case_pair); it needs its members.
        CodepointSet members = negated ? complement(part.listed, kMaxCodepoint) : part.listed;
        if (ascii_case_pair(members)) return computed_class(members);
      }
      return class_node("[" + std::string(negated ? "^" : "") + part.items + "]", flags);
    }
    CodepointSet members = members_of(part, flags);
    if (negated) members = complement(members, kMaxCodepoint);
    return computed_class(members);
  }

  // After '['.
  SyntaxNode bracket_class(const Flags& flags) {
    bool negated = false;
    ClassPart part = class_body(flags, negated, 0);
    return finish_class(part, negated, flags);
  }

  // A class body up to and including its ']'; set operations are computed into members.
  ClassPart class_body(const Flags& flags, bool& negated, int depth) {
    if (depth > kMaxDepth) fail("expression nested too deeply");
    skip_space(flags);
    if (peek() == '^') {
      ++at_;
      negated = true;
    }
    ClassPart result = class_union(flags, depth, /*first=*/true);
    while (true) {
      skip_space(flags);
      if (done()) fail("unclosed character class");
      if (peek() == ']') {
        ++at_;
        break;
      }
      const std::string_view op = p_.substr(at_, 2);
      if (op != "&&" && op != "--" && op != "~~") fail("unclosed character class");
      if (!rg()) fail("class set operations read differently by RE2");
      at_ += 2;
      ClassPart rhs = class_union(flags, depth, /*first=*/false);
      if (rhs.empty || result.empty) fail("empty character classes are not allowed");
      const char32_t top = flags.unicode ? kMaxCodepoint : 0xFF;
      const auto fold_members = [&](const ClassPart& part) {
        CodepointSet m = flags.unicode ? members_of(part, flags) : part.computed;
        return !flags.unicode && flags.fold ? ascii_folded(m) : m;
      };
      const CodepointSet lhs_members = fold_members(result);
      const CodepointSet rhs_members = fold_members(rhs);
      CodepointSet combined = op == "&&"   ? intersection(lhs_members, rhs_members, top)
                              : op == "--" ? difference(lhs_members, rhs_members, top)
                                           : symmetric_difference(lhs_members, rhs_members, top);
      result = ClassPart{};
      result.computed = std::move(combined);
      result.needs_members = true;
      result.only_newline = false;
      result.empty = false;
    }
    if (result.empty) fail("empty character classes are not allowed");
    return result;
  }

  // Items up to a set operator or the closing ']'.
  ClassPart class_union(const Flags& flags, int depth, bool first) {
    ClassPart part;
    bool leading = first;
    while (true) {
      skip_space(flags);
      if (done()) fail("unclosed character class");
      const char c = peek();
      if (c == ']' && !leading) break;
      if ((c == '&' || c == '~' || (c == '-' && !leading)) && peek(1) == c) break;
      leading = false;
      if (c == '[') {
        if (peek(1) == ':' && posix_class(part, flags)) continue;
        if (!rg()) fail("nested classes read differently by RE2");
        ++at_;
        bool negated = false;
        ClassPart inner = class_body(flags, negated, depth + 1);
        CodepointSet members = flags.unicode
                                   ? members_of(inner, flags)
                                   : (flags.fold ? ascii_folded(inner.computed) : inner.computed);
        if (negated) members = complement(members, flags.unicode ? kMaxCodepoint : 0xFF);
        add_members(part, members);
        part.only_newline = part.only_newline && inner.only_newline;
        continue;
      }
      class_range(part, flags);
    }
    return part;
  }

  bool posix_class(ClassPart& part, const Flags& flags) {
    std::size_t start = at_ + 2;
    bool negated = false;
    if (start < p_.size() && p_[start] == '^') {
      negated = true;
      ++start;
    }
    const std::size_t close = p_.find(":]", start);
    if (close == std::string_view::npos) return false;
    const std::string_view name = p_.substr(start, close - start);
    if (std::find(kPosixNames.begin(), kPosixNames.end(), name) == kPosixNames.end()) {
      if (!rg()) fail("unknown POSIX class");
      return false;
    }
    at_ = close + 2;
    part.empty = false;
    part.only_newline = false;
    part.only_listed = false;
    if (!rg()) {
      part.items += "\\p{L}";
      return true;
    }
    CodepointSet members = posix_members(name);
    if (negated) {
      // A negated item is folded before it is negated, as ripgrep does: (?i)[[:^alpha:]] leaves
      // out the long s and the Kelvin sign, which fold to ASCII letters.
      if (flags.fold) {
        members = flags.unicode ? class_members(class_text(members), true) : ascii_folded(members);
      }
      members = complement(members, flags.unicode ? kMaxCodepoint : 0xFF);
    }
    if (flags.unicode && !negated) {
      part.items += class_text(members).substr(1, class_text(members).size() - 2);
    } else {
      add_members(part, members);
    }
    return true;
  }

  // A literal, an escape or a range.
  void class_range(ClassPart& part, const Flags& flags) {
    const auto bound = [&](bool& is_literal) -> char32_t {
      const char32_t c = next_char();
      is_literal = true;
      if (c == '\\') {
        const char32_t e = next_char();
        if (class_escape(e, flags, part, /*in_class=*/true)) {
          is_literal = false;
          return 0;
        }
        return escaped_literal(e, flags);
      }
      if (!flags.unicode && c >= 0x80) fail("Unicode not allowed here");
      return c;
    };
    bool is_literal = false;
    const char32_t first = bound(is_literal);
    if (!is_literal) return;
    skip_space(flags);
    if (peek() == '-' && peek(1) != ']' && peek(1) != '-' && at_ + 1 < p_.size()) {
      ++at_;
      skip_space(flags);
      bool last_literal = false;
      const char32_t last = bound(last_literal);
      if (!last_literal) fail("invalid range boundary, must be a literal");
      if (last < first) fail("invalid character class range");
      add_range(part, first, last, flags);
      return;
    }
    add_range(part, first, first, flags);
  }

  static void add_range(ClassPart& part, char32_t first, char32_t last, const Flags& flags) {
    if (flags.unicode) {
      add_literal(part, first, last);
    } else {
      const bool only_newline = part.only_newline && first == '\n' && last == '\n';
      add_members(part, {{first, last}});
      part.only_newline = only_newline;
    }
  }

  std::string_view p_;
  SyntaxDialect dialect_;
  std::size_t at_ = 0;
};

// Writing a tree as RE2 text. Unicode \b and \B have no RE2 form; they are written out from what
// stands on either side of them: a side whose characters are all word characters or all not, or
// the edge of the whole expression, where the character before (or after) may be consumed.
enum class Side { Word, NonWord, Unknown, Edge };

const CodepointSet& word_members() {
  static const CodepointSet members = compute_members("[" + std::string(kWordItems) + "]", false);
  return members;
}

bool contains(const CodepointSet& set, char32_t c) {
  const auto it = std::upper_bound(set.begin(), set.end(), c,
                                   [](char32_t v, const CodepointRange& r) { return v < r.first; });
  return it != set.begin() && std::prev(it)->last >= c;
}

bool can_be_empty(const SyntaxNode& node) {
  using K = SyntaxNode::Kind;
  switch (node.kind) {
    case K::Literal:
    case K::Class:
      return false;
    case K::Concat:
      return std::all_of(node.children.begin(), node.children.end(), can_be_empty);
    case K::Alternate:
      return std::any_of(node.children.begin(), node.children.end(), can_be_empty);
    case K::Repeat:
      return node.min == 0 || can_be_empty(node.children.front());
    default:
      return true;
  }
}

Side side_of_members(const CodepointSet& members) {
  const CodepointSet& word = word_members();
  const CodepointSet common = intersection(members, word, kMaxCodepoint);
  if (common.empty()) return Side::NonWord;
  if (difference(members, word, kMaxCodepoint).empty()) return Side::Word;
  return Side::Unknown;
}

// Sides met one after the other: they agree, or nothing is known.
std::optional<Side> merged(std::optional<Side> a, Side b) {
  if (!a || *a == b) return b;
  return Side::Unknown;
}

// Whether the first (or last) character of every non-empty match is a word character; nothing
// when the node only ever matches empty text.
std::optional<Side> outer_side(const SyntaxNode& node, bool first) {
  using K = SyntaxNode::Kind;
  switch (node.kind) {
    case K::Literal:
      return contains(word_members(), node.ch) ? Side::Word : Side::NonWord;
    case K::Class:
      if (node.re2_class == ".") return Side::Unknown;
      return side_of_members(node.members ? *node.members
                                          : class_members(node.re2_class, node.fold));
    case K::Concat: {
      // Parts that may match empty text leave the side to the parts after them as well.
      const auto walk = [&](auto begin, auto end) -> std::optional<Side> {
        std::optional<Side> side;
        for (auto it = begin; it != end; ++it) {
          const auto part = outer_side(*it, first);
          if (part) side = merged(side, *part);
          if (side == Side::Unknown || !can_be_empty(*it)) return side;
        }
        return side;
      };
      return first ? walk(node.children.begin(), node.children.end())
                   : walk(node.children.rbegin(), node.children.rend());
    }
    case K::Alternate: {
      std::optional<Side> side;
      for (const auto& child : node.children) {
        if (const auto part = outer_side(child, first)) side = merged(side, *part);
      }
      return side;
    }
    case K::Repeat:
      if (node.max == 0) return std::nullopt;
      return outer_side(node.children.front(), first);
    default:
      return std::nullopt;
  }
}

std::string literal_text(char32_t c) {
  std::string out;
  // Printable characters stand for themselves unless RE2 gives them a meaning, so a plain query
  // stays plain text that the pre-filter takes whole.
  constexpr std::string_view kRe2Meta = "\\.+*?()|[]{}^$";
  const bool printable_ascii =
      c >= 0x20 && c < 0x7F && kRe2Meta.find(static_cast<char>(c)) == std::string_view::npos;
  if (printable_ascii || c >= 0x80) {
    utf8::append(out, c);
  } else {
    out = hex_escape(c);
  }
  return out;
}

constexpr std::string_view kNeverMatches = "[^\\x{0}-\\x{10FFFF}]";

class Emitter {
 public:
  std::string emit(const SyntaxNode& node, bool left_edge, bool right_edge) {
    using K = SyntaxNode::Kind;
    switch (node.kind) {
      case K::Empty:
        return "(?:)";
      case K::Literal:
        return node.fold ? "(?i:" + literal_text(node.ch) + ")" : literal_text(node.ch);
      case K::Class:
        if (!node.fold && node.members) {
          if (const auto capital = ascii_case_pair(*node.members)) {
            return "(?:" + literal_text(*capital + 32) + "|" + literal_text(*capital) + ")";
          }
        }
        return node.fold && !node.members ? "(?i:" + node.re2_class + ")" : node.re2_class;
      case K::LineStart:
        return "^";
      case K::LineEnd:
        return "$";
      case K::AsciiWordBoundary:
        return "\\b";
      case K::AsciiNotWordBoundary:
        return "\\B";
      case K::WordBoundary:
      case K::NotWordBoundary:
        return boundary(node.kind == K::WordBoundary, left_edge ? Side::Edge : Side::Unknown,
                        right_edge ? Side::Edge : Side::Unknown);
      case K::Concat: {
        std::string out;
        const std::vector<SyntaxNode> children =
            resolve_boundaries(node.children, left_edge, right_edge);
        for (std::size_t i = 0; i < children.size(); ++i) {
          const auto& child = children[i];
          if (child.kind == K::Literal && child.fold) {
            // A run of case-insensitive characters in one group.
            std::string run;
            for (; i < children.size() && children[i].kind == K::Literal && children[i].fold; ++i) {
              run += literal_text(children[i].ch);
            }
            --i;
            out += "(?i:" + run + ")";
          } else if (child.kind == K::WordBoundary || child.kind == K::NotWordBoundary) {
            out += boundary(child.kind == K::WordBoundary, neighbour(children, i, false, left_edge),
                            neighbour(children, i, true, right_edge));
          } else {
            out += emit(child, left_edge && i == 0, right_edge && i + 1 == children.size());
          }
        }
        return out;
      }
      case K::Alternate: {
        std::string out = "(?:";
        for (std::size_t i = 0; i < node.children.size(); ++i) {
          if (i > 0) out += "|";
          out += emit(node.children[i], left_edge, right_edge);
        }
        return out + ")";
      }
      case K::Repeat: {
        const bool once = node.max <= 1;
        std::string out =
            "(?:" + emit(node.children.front(), once && left_edge, once && right_edge) + ")";
        if (node.min == 0 && node.max == kUnbounded) return out + "*";
        if (node.min == 1 && node.max == kUnbounded) return out + "+";
        if (node.min == 0 && node.max == 1) return out + "?";
        out += "{" + std::to_string(node.min);
        if (node.max == kUnbounded) return out + ",}";
        if (node.max != node.min) out += "," + std::to_string(node.max);
        return out + "}";
      }
    }
    return {};
  }

 private:
  static bool known(Side s) { return s == Side::Word || s == Side::NonWord; }

  // The kind the character on the other side of a Unicode \b (\B) must have, given one side.
  static Side needed_beside(bool word_boundary, Side known_side) {
    const Side other = known_side == Side::Word ? Side::NonWord : Side::Word;
    return word_boundary ? other : known_side;
  }

  // A class narrowed to the word characters (or the others) among its members; false when
  // nothing is left.
  static bool narrow_class(SyntaxNode& node, Side kind) {
    CodepointSet members;
    if (node.members) {
      members = *node.members;
    } else if (node.re2_class == ".") {
      members = {{0, '\n' - 1}, {'\n' + 1, kMaxCodepoint}};
    } else {
      members = class_members(node.re2_class, node.fold);
    }
    members = kind == Side::Word ? intersection(members, word_members(), kMaxCodepoint)
                                 : difference(members, word_members(), kMaxCodepoint);
    if (members.empty()) return false;
    node.re2_class = class_text(members);
    node.members = std::move(members);
    node.fold = false;
    return true;
  }

  // Narrows the first (or last) character of a part that always matches one at least: a class,
  // or a class repeated at least once (its first or last round is split off).
  static bool narrow_edge(SyntaxNode& node, Side kind, bool first) {
    using K = SyntaxNode::Kind;
    if (node.kind == K::Class) return narrow_class(node, kind);
    if (node.kind != K::Repeat || node.min == 0 || node.children.front().kind != K::Class) {
      return false;
    }
    SyntaxNode one = node.children.front();
    if (!narrow_class(one, kind)) return false;
    SyntaxNode rest = node;
    rest.min -= 1;
    if (rest.max != kUnbounded) rest.max -= 1;
    SyntaxNode joined;
    joined.kind = K::Concat;
    joined.children = first ? std::vector<SyntaxNode>{std::move(one), std::move(rest)}
                            : std::vector<SyntaxNode>{std::move(rest), std::move(one)};
    node = std::move(joined);
    return true;
  }

  // A Unicode \b or \B with a known side on one hand and a class of characters of either kind
  // on the other says which of its characters may stand there: the class is narrowed to them
  // and the assertion dropped. Others are left for boundary().
  static std::vector<SyntaxNode> resolve_boundaries(std::vector<SyntaxNode> children,
                                                    bool left_edge, bool right_edge) {
    using K = SyntaxNode::Kind;
    for (std::size_t i = 0; i < children.size(); ++i) {
      const K kind = children[i].kind;
      if (kind != K::WordBoundary && kind != K::NotWordBoundary) continue;
      const bool word_boundary = kind == K::WordBoundary;
      const Side before = neighbour(children, i, false, left_edge);
      const Side after = neighbour(children, i, true, right_edge);
      if (known(before) == known(after)) continue;
      const bool narrowed =
          known(before)
              ? i + 1 < children.size() &&
                    narrow_edge(children[i + 1], needed_beside(word_boundary, before), true)
              : i > 0 && narrow_edge(children[i - 1], needed_beside(word_boundary, after), false);
      if (narrowed) {
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
        --i;
      }
    }
    return children;
  }

  // What stands before (or after) the assertion at `i`: the line's start (or end) counts as a
  // character that is not a word character; other assertions are passed over.
  static Side neighbour(const std::vector<SyntaxNode>& children, std::size_t i, bool after,
                        bool edge) {
    using K = SyntaxNode::Kind;
    const K near_edge = after ? K::LineEnd : K::LineStart;
    std::optional<Side> side;
    while (after ? ++i < children.size() : i-- > 0) {
      const auto& child = children[i];
      if (child.kind == near_edge) return *merged(side, Side::NonWord);
      if (child.kind == K::LineStart || child.kind == K::LineEnd) return Side::Unknown;
      if (const auto part = outer_side(child, after)) side = merged(side, *part);
      if (side == Side::Unknown || !can_be_empty(child)) return side.value_or(Side::Unknown);
    }
    // Everything on this side may be empty: what stands there lies outside these parts.
    if (!side) return edge ? Side::Edge : Side::Unknown;
    return Side::Unknown;
  }

  // \b holds where the sides differ in being word characters; \B where they agree.
  static std::string boundary(bool word_boundary, Side before, Side after) {
    const auto known = [](Side s) { return s == Side::Word || s == Side::NonWord; };
    const std::string word = "[" + std::string(kWordItems) + "]";
    const std::string not_word = "[^" + std::string(kWordItems) + "]";
    const auto opposite = [](Side s) { return s == Side::Word ? Side::NonWord : Side::Word; };
    if (known(before) && known(after)) {
      return ((before != after) == word_boundary) ? "" : std::string(kNeverMatches);
    }
    if (before == Side::Edge && known(after)) {
      const Side needed = word_boundary ? opposite(after) : after;
      return needed == Side::Word ? word : "(?:^|" + not_word + ")";
    }
    if (after == Side::Edge && known(before)) {
      const Side needed = word_boundary ? opposite(before) : before;
      return needed == Side::Word ? word : "(?:$|" + not_word + ")";
    }
    if (before == Side::Edge && after == Side::Edge && word_boundary) return word;
    fail(std::string("Unicode ") + (word_boundary ? "\\b" : "\\B") +
         " is only supported by the built-in search next to characters that are all word "
         "characters or all not, or at the start or end of the expression");
  }
};

}  // namespace

Result<std::string> re2_pattern(const SyntaxNode& tree) {
  try {
    return Emitter().emit(tree, true, true);
  } catch (const SyntaxError& error) {
    return unexpected(error.reason);
  }
}

namespace {}  // namespace

std::string_view unicode_word_items() {
  return kWordItems;
}

CodepointSet class_members(const std::string& re2_class, bool fold) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, bool>, CodepointSet> cache;
  const auto key = std::make_pair(re2_class, fold);
  {
    const std::lock_guard lock(mutex);
    if (const auto it = cache.find(key); it != cache.end()) return it->second;
  }
  CodepointSet members = compute_members(re2_class, fold);
  const std::lock_guard lock(mutex);
  if (cache.size() < 256) cache.emplace(key, members);
  return members;
}

Result<SyntaxNode> parse_search_syntax(std::string_view pattern, SyntaxDialect dialect) {
  try {
    return Parser(pattern, dialect).parse();
  } catch (const SyntaxError& error) {
    return unexpected(error.reason);
  }
}

}  // namespace zoravik::tools
