#include "tools/glob_walk.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/descriptors.hpp"
#include "support/utf8.hpp"

namespace zoravik::tools {
namespace {

// Texts of GlobPatternError; positions count code points of the whole pattern text, start
// included.
constexpr char kPatternErrorText[] = "Pattern syntax error near position {}: {}";
constexpr std::string_view kInvalidRange = "invalid range pattern";
constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursiveWildcards =
    "recursive wildcards must form a single path component";

using TokenKind = GlobComponent::TokenKind;
using Token = GlobComponent::Token;
using Range = GlobComponent::Range;

// Only ASCII characters can be separators, so a decoded non-ASCII code point never splits a
// component.
bool is_separator(char32_t c, path_syntax::Style style) {
  return c < 0x80 && path_syntax::is_separator(static_cast<char>(c), style);
}

// Code points of valid UTF-8 text (invalid sequences become U+FFFD).
std::u32string decode(std::string_view text) {
  // Each invalid byte becomes its own U+FFFD, unlike utf8::to_lossy which replaces a maximal
  // subpart once.
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::sequence_length(text, i);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(utf8::decode(text, i, n));
    i += n;
  }
  return out;
}

// A directory entry's name as code points; false when it has no Unicode form.
bool decode_name(const std::filesystem::path::string_type& name, std::size_t from,
                 std::u32string& out) {
  out.clear();
#if defined(_WIN32)
  // UTF-16 surrogate pairs are joined, e.g. 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600; a lone surrogate fails the whole name.
  for (std::size_t i = from; i < name.size(); ++i) {
    const char32_t unit = name[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (name[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return false;
    } else {
      out.push_back(unit);
    }
  }
#else
  // Invalid UTF-8 fails the name, and next() then skips the entry, since it could match no
  // pattern.
  const std::string_view text(name.data() + from, name.size() - from);
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(byte);
      ++i;
      continue;
    }
    const std::size_t n = utf8::sequence_length(text, i);
    if (n == 0) return false;
    out.push_back(utf8::decode(text, i, n));
    i += n;
  }
#endif
  return true;
}

// Tokenizes chars[begin, end). Tokens and sets go to the out-parameters when given.
std::optional<GlobPatternError> tokenize(const std::u32string& chars, std::size_t begin,
                                         std::size_t end, std::size_t position_base,
                                         path_syntax::Style style, std::vector<Token>* tokens,
                                         std::vector<std::vector<Range>>* sets) {
  const auto error = [&](std::size_t at, std::string_view reason) {
    return GlobPatternError{position_base + at, reason};
  };
  // With null out-parameters nothing is stored, so the same pass serves as a pure syntax check.
  const auto push = [&](Token token) {
    if (tokens) tokens->push_back(token);
  };
  const auto push_set = [&](TokenKind kind, std::size_t from, std::size_t to) {
    if (!tokens || !sets) return;
    std::vector<Range> ranges;
    for (std::size_t k = from; k < to;) {
      // A '-' counts as a range only between two members: in "[-a]" and "[a-]" it is literal,
      // while "[a-cx]" gives the ranges a..c and x..x.
      if (k + 3 <= to && chars[k + 1] == U'-') {
        ranges.push_back({chars[k], chars[k + 2]});
        k += 3;
      } else {
        ranges.push_back({chars[k], chars[k]});
        ++k;
      }
    }
    sets->push_back(std::move(ranges));
    tokens->push_back({kind, 0, static_cast<std::uint32_t>(sets->size() - 1)});
  };

  std::size_t i = begin;
  while (i < end) {
    const char32_t c = chars[i];
    if (c == U'?') {
      push({TokenKind::AnyChar});
      ++i;
    } else if (c == U'*') {
      const std::size_t first = i;
      while (i < end && chars[i] == U'*') ++i;
      const std::size_t count = i - first;
      // Three or more stars fail at the third one, e.g. "a***" reports the position of the last
      // '*'.
      if (count > 2) return error(first + 2, kWildcards);
      if (count == 1) {
        push({TokenKind::AnySequence});
        continue;
      }
      // "**" must be a whole component: a separator (or the start) before, and after it a
      // separator or the end.
      if (first != begin && !is_separator(chars[first - 1], style)) {
        return error(first - 1, kRecursiveWildcards);
      }
      if (i < end && is_separator(chars[i], style)) {
        ++i;
      } else if (i != end) {
        return error(i, kRecursiveWildcards);
      }
      if (!tokens || tokens->empty() || tokens->back().kind != TokenKind::AnyRecursive) {
        push({TokenKind::AnyRecursive});
      }
    } else if (c == U'[') {
      const auto close = [&](std::size_t from) {
        return std::find(chars.begin() + static_cast<std::ptrdiff_t>(from),
                         chars.begin() + static_cast<std::ptrdiff_t>(end), U']') -
               chars.begin();
      };
      // The search for ']' starts one past the first member, so "[!]]" means any character but ']'
      // and "[]]" below means just ']'.
      if (i + 4 <= end && chars[i + 1] == U'!') {
        const auto j = static_cast<std::size_t>(close(i + 3));
        if (j < end) {
          push_set(TokenKind::Except, i + 2, j);
          i = j + 1;
          continue;
        }
      } else if (i + 3 <= end && chars[i + 1] != U'!') {
        const auto j = static_cast<std::size_t>(close(i + 2));
        if (j < end) {
          push_set(TokenKind::Within, i + 1, j);
          i = j + 1;
          continue;
        }
      }
      // An unclosed bracket, or "[!" with too few characters after it, reports the position of
      // '['.
      return error(i, kInvalidRange);
    } else {
      push({TokenKind::Char, c});
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string GlobPatternError::text() const {
  return fmt::format(kPatternErrorText, position, reason);
}

std::optional<GlobPatternError> check_glob_syntax(const std::u32string& chars, std::size_t begin,
                                                  std::size_t end, std::size_t position_base,
                                                  path_syntax::Style style) {
  // Tokens are discarded; only the first error, if any, is returned.
  return tokenize(chars, begin, end, position_base, style, nullptr, nullptr);
}

Expected<GlobComponent, GlobPatternError> GlobComponent::compile(const std::u32string& chars,
                                                                 std::size_t begin, std::size_t end,
                                                                 std::size_t position_base,
                                                                 path_syntax::Style style) {
  GlobComponent component;
  if (auto error =
          tokenize(chars, begin, end, position_base, style, &component.tokens_, &component.sets_)) {
    return unexpected(*error);
  }
  // Any non-Char token clears literal_, so only a component made wholly of plain characters is
  // looked up by name in fill().
  for (const Token& token : component.tokens_) {
    if (token.kind == TokenKind::AnyRecursive) component.recursive_ = true;
    if (token.kind != TokenKind::Char) component.literal_ = false;
  }
  if (component.literal_) {
    // The literal is re-encoded to UTF-8 for the exact-name probe and the "." / ".." test in
    // fill().
    for (const Token& token : component.tokens_) utf8::append(component.literal_text_, token.c);
  }
  return component;
}

bool GlobComponent::starts_with_dot() const {
  // fill() uses this to decide whether "." or ".." could match, since listings never contain them.
  return !tokens_.empty() && tokens_[0].kind == TokenKind::Char && tokens_[0].c == U'.';
}

bool GlobComponent::token_matches(const Token& token, char32_t c) const {
  switch (token.kind) {
    case TokenKind::Char:
      return token.c == c;
    case TokenKind::AnyChar:
      return true;
    case TokenKind::Within:
    case TokenKind::Except: {
      const auto& ranges = sets_[token.set];
      const bool inside = std::any_of(ranges.begin(), ranges.end(), [c](const Range& range) {
        return range.low <= c && c <= range.high;
      });
      // Within matches inside any range, Except only outside all of them.
      return inside == (token.kind == TokenKind::Within);
    }
    default:
      // Sequence tokens never match a single character here; matches() handles them itself.
      return false;
  }
}

bool GlobComponent::matches(std::u32string_view name) const {
  const auto is_sequence = [](const Token& token) {
    return token.kind == TokenKind::AnySequence || token.kind == TokenKind::AnyRecursive;
  };
  // Greedy with backtracking to the last '*': exact for patterns whose other tokens each take
  // one character.
  std::size_t t = 0, n = 0;
  // SIZE_MAX means no star seen yet, so a mismatch fails at once.
  std::size_t star = SIZE_MAX, star_n = 0;
  while (n < name.size()) {
    if (t < tokens_.size() && is_sequence(tokens_[t])) {
      star = t++;
      star_n = n;
    } else if (t < tokens_.size() && token_matches(tokens_[t], name[n])) {
      ++t;
      ++n;
    } else if (star != SIZE_MAX) {
      // Backtracks: the last star takes one more character. E.g. "a*c" on "abc": 'a' matches, '*'
      // is noted at n 1, 'c' fails on 'b', the star takes 'b', then 'c' matches.
      t = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && is_sequence(tokens_[t])) ++t;
  return t == tokens_.size();
}

Expected<GlobWalk, GlobPatternError> GlobWalk::create(std::string_view text,
                                                      std::size_t start_length,
                                                      path_syntax::Style style,
                                                      const std::filesystem::path* confine_to) {
  const std::string_view start = text.substr(0, start_length);
  const std::u32string chars = decode(text.substr(start_length));
  // Counting the start prefix's characters makes error positions refer to the full text.
  const std::size_t position_base = utf8::count_chars(start);

  std::size_t begin = 0;
  while (begin < chars.size() && is_separator(chars[begin], style)) ++begin;
  if (auto error = check_glob_syntax(chars, begin, chars.size(), position_base, style)) {
    return unexpected(*error);
  }

  GlobWalk walk;
  if (confine_to != nullptr) walk.confine_to_ = path_syntax::path_bytes(*confine_to);
  // Components split at every separator; an empty last one (a trailing separator) is dropped.
  std::size_t from = begin;
  while (from < chars.size()) {
    std::size_t to = from;
    while (to < chars.size() && !is_separator(chars[to], style)) ++to;
    auto component = GlobComponent::compile(chars, from, to, position_base, style);
    if (!component) return unexpected(component.error());
    walk.components_.push_back(std::move(*component));
    from = to + 1;
  }
  // A trailing separator in the text makes only directories count as matches, e.g. "src/".
  walk.require_dir_ =
      !text.empty() &&
      is_separator(static_cast<char32_t>(static_cast<unsigned char>(text.back())), style);

  Node root;
  root.path = path_syntax::path_from_bytes(start).native();
  // -1 marks the kind as unknown until is_dir() opens the path.
  root.is_dir = -1;
  // With no components the start itself is the sole result, queued as already matched.
  if (walk.components_.empty()) {
    root.index = kDone;
    walk.todo_.push_back(std::move(root));
  } else {
    walk.start_ = std::move(root);
  }
  return walk;
}

// Only the start has no folder: it was named, not found in a listing.
void GlobWalk::judge_failure(const Node& node, const std::error_code& error) {
  // Only the start node or running out of resources ends the walk; an entry found in a listing
  // that cannot be opened just drops out.
  if (!failure_ && (!node.folder || platform::is_out_of_resources(error))) failure_ = error;
}

const platform::FileHandle* GlobWalk::hold(Node& node) {
  if (!node.object) {
    // Entries are opened relative to their folder's handle by name, so a renamed parent path does
    // not change which object is reached.
    auto held = node.folder ? platform::open_entry(*node.folder, node.path.substr(node.name_start))
                            : platform::open_object(node.path);
    if (!held) judge_failure(node, held.error());
    // Even a failed open is cached as an invalid handle, so the node is never opened twice.
    node.object = std::make_shared<const platform::FileHandle>(held ? std::move(*held)
                                                                    : platform::FileHandle());
  }
  return node.object->valid() ? node.object.get() : nullptr;
}

GlobWalk::Item GlobWalk::item(Node node) {
  NativeString location;
  // Directories are returned without a location; only other objects are named.
  if (const platform::FileHandle* held = hold(node); held != nullptr && !is_dir(node)) {
    location = locate(node, *held);
  }
  return Item{std::move(node.path), {}, std::move(node.object), std::move(location)};
}

namespace {

// The canonical place `path` leads to, when that is `object` itself; empty otherwise.
std::filesystem::path::string_type resolved_if_same(const std::filesystem::path& path,
                                                    const platform::FileId& object) {
  // Resolves the path and keeps it only if it leads to the same file id as the held object.
  auto canonical = platform::canonicalize(path);
  if (!canonical) return {};
  const auto named = platform::path_id(*canonical);
  if (!named || *named != object) return {};
  return std::move(canonical->native());
}

}  // namespace

// A match is named by the walk, never by the kernel's name for its own descriptor: that name
// turns into "name (deleted)" once the entry is removed, even while the file lives on under another
// name. The name as read from the folder stands when the entry is the object held; a link (or an
// entry replaced since) is resolved and must lead to that object.
GlobWalk::NativeString GlobWalk::locate(Node& node, const platform::FileHandle& object) const {
  const auto described = platform::describe(object);
  if (!described) return {};
  if (!node.folder) return resolved_if_same(node.path, described->id);
  // Computed once per folder and shared with every sibling through the shared pointer.
  if (!node.folder_location) {
    const auto location = platform::real_location_text(
        *node.folder, path_syntax::path_bytes(node.path.substr(0, node.name_start)));
    if (!location) return {};
    node.folder_location =
        std::make_shared<const NativeString>(path_syntax::path_from_bytes(*location).native());
  }
  const NativeString name = node.path.substr(node.name_start);
  NativeString spelled = *node.folder_location;
  // Adds a separator unless the folder location already ends with one, as a root does.
  if (spelled.empty() || spelled.back() != std::filesystem::path::preferred_separator) {
    spelled.push_back(std::filesystem::path::preferred_separator);
  }
  spelled.append(name);
  const auto entry = platform::entry_id(*node.folder, path_syntax::path_bytes(name));
  // When the folder entry is the held object itself, the spelled name stands without resolving
  // links.
  if (entry && *entry == described->id) return spelled;
  return resolved_if_same(spelled, described->id);
}

bool GlobWalk::is_dir(Node& node) {
  // Caches the tri-state kind; an object that cannot be opened or described counts as no
  // directory.
  if (node.is_dir < 0) {
    node.is_dir = 0;
    if (const platform::FileHandle* held = hold(node)) {
      const auto described = platform::describe(*held);
      if (described && described->kind == platform::ObjectKind::Directory) node.is_dir = 1;
    }
  }
  return node.is_dir == 1;
}

GlobWalk::Node GlobWalk::child(const Node& parent, const NativeString& name, std::int8_t is_dir,
                               AncestorChain chain) const {
  Node node;
  node.path.reserve(parent.path.size() + 1 + name.size());
  node.path = parent.path;
  const bool ends_with_separator =
      !node.path.empty() &&
      is_separator(static_cast<char32_t>(node.path.back()), path_syntax::kHostStyle);
  // A separator is inserted unless the parent path is empty or already ends with one.
  if (!node.path.empty() && !ends_with_separator) {
    node.path.push_back(std::filesystem::path::preferred_separator);
  }
  // name_start marks where this entry's own name begins; hold(), locate() and decode_name() read
  // from it.
  node.name_start = node.path.size();
  node.path.append(name);
  node.is_dir = is_dir;
  node.chain = std::move(chain);
  // The child is opened later relative to the parent's held handle, and inherits the location the
  // parent was judged under.
  node.folder = parent.object;
  node.folder_location = parent.location;
  return node;
}

void GlobWalk::add(std::size_t index, Node node) {
  // After the last component the node is finished; otherwise the next component is expanded at
  // once.
  if (index + 1 == components_.size()) {
    node.index = kDone;
    todo_.push_back(std::move(node));
  } else {
    fill(index + 1, node);
  }
}

// The folder's entries, or nothing when it lies outside the confining folder (skipped silently:
// nothing under it could be listed) or cannot be read (an error item takes its place). The verdict
// and the listing are both taken of the one folder in hand.
std::optional<platform::DirectoryListing> GlobWalk::list_if_confined(Node& parent) {
  const platform::FileHandle* held = hold(parent);
  if (held == nullptr) {
    // A folder that cannot be opened becomes a no-such-file error item.
    todo_.push_back(
        ErrorItem{parent.path, std::make_error_code(std::errc::no_such_file_or_directory)});
    return std::nullopt;
  }
  if (confine_to_) {
    const auto location = platform::real_location_text(*held, parent.path);
    if (!location) judge_failure(parent, location.error());
    // A folder whose real location lies outside confine_to_ is dropped silently, and a location
    // failure is also judged as a possible walk failure.
    if (!location ||
        !path_syntax::canonical_within(*confine_to_, *location, path_syntax::kHostStyle)) {
      return std::nullopt;
    }
    // Its entries are named from this same answer.
    parent.location =
        std::make_shared<const NativeString>(path_syntax::path_from_bytes(*location).native());
  }
  auto dir = platform::open_for_listing(*held);
  auto listing =
      dir ? platform::list_directory(std::move(*dir))
          : Expected<platform::DirectoryListing, std::error_code>(unexpected(dir.error()));
  if (!listing) {
    judge_failure(parent, listing.error());
    todo_.push_back(ErrorItem{parent.path, listing.error()});
    return std::nullopt;
  }
  return std::move(*listing);
}

void GlobWalk::fill(std::size_t index, Node& parent) {
  const GlobComponent& component = components_[index];
  // A literal component needs no listing: the name is probed directly, so "src/main.cpp" opens no
  // directory listing at all.
  if (component.is_literal()) {
    const std::string& text = component.literal_text();
    // "." and ".." exist exactly when the parent is a directory.
    const bool special = text == "." || text == "..";
    const bool found = special
                           ? is_dir(parent)
                           : hold(parent) != nullptr &&
                                 platform::entry_exists(
                                     *parent.object, path_syntax::path_from_bytes(text).native());
    if (found) {
      add(index, child(parent, path_syntax::path_from_bytes(text).native(), -1, parent.chain));
    }
    return;
  }
  if (!is_dir(parent)) return;

  auto listing = list_if_confined(parent);
  if (!listing) return;
  if (component.is_recursive()) {
    // Only recursive components check the ancestor chain, because only they can descend without
    // end through a link back to an ancestor.
    for (const Ancestor* seen = parent.chain.get(); seen != nullptr; seen = seen->parent.get()) {
      if (seen->id == listing->id) return;  // a link cycle: this directory is being walked
    }
  }
  auto chain = std::make_shared<const Ancestor>(Ancestor{listing->id, parent.chain});

  auto& entries = listing->entries;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name > b.name; });
  for (const auto& entry : entries) {
    // Kinds the listing leaves undecided stay -1 and are settled by is_dir() when needed.
    const std::int8_t known = entry.kind == platform::EntryKind::Directory ? 1
                              : entry.kind == platform::EntryKind::Other   ? 0
                                                                           : -1;
    Node node = child(parent, entry.name, known, chain);
    // Children are queued still to be matched against this component in next().
    node.index = index;
    todo_.push_back(std::move(node));
  }
  // "." and ".." never come from the listing; a component that begins with a dot may still
  // name them.
  if (component.starts_with_dot()) {
    for (const char* special : {".", ".."}) {
      const std::u32string special_name(special, special + std::char_traits<char>::length(special));
      if (component.matches(special_name)) {
        // Special names bypass the matching in next() and go straight to add().
        add(index, child(parent, path_syntax::path_from_bytes(special).native(), -1, chain));
      }
    }
  }
}

std::optional<GlobWalk::Item> GlobWalk::next() {
  // The start is expanded lazily, so create() itself touches no file system object.
  if (start_) {
    Node start = std::move(*start_);
    start_.reset();
    fill(0, start);
  }
  // Once failure_ is set, the rest of the queue is abandoned and next() ends.
  while (!todo_.empty() && !failure_) {
    Task task = std::move(todo_.back());
    todo_.pop_back();
    if (auto* failed = std::get_if<ErrorItem>(&task)) {
      // Error items are handed out with no object and no location; the caller decides what to do
      // with them.
      return Item{std::move(failed->path), failed->error, nullptr, {}};
    }
    Node& node = std::get<Node>(task);
    if (node.index == kDone) {
      if (require_dir_ && !is_dir(node)) continue;
      return item(std::move(node));
    }

    std::size_t index = node.index;
    // A run of "**" components is treated as one: a directory's children are queued at the run's
    // last index, so the run keeps descending.
    if (components_[index].is_recursive()) {
      std::size_t last = index;
      while (last + 1 < components_.size() && components_[last + 1].is_recursive()) ++last;
      if (is_dir(node)) {
        fill(last, node);
        // A pattern ending in "**" yields each directory it reaches, the start's children
        // included, and skips non-directories.
        if (last + 1 == components_.size()) return item(std::move(node));
      } else if (last + 1 == components_.size()) {
        continue;
      }
      // "**" may also match zero directories, so the same node is tested against the component
      // after the run.
      index = last + 1;
    }

    // A name without a Unicode form matches nothing.
    if (!decode_name(node.path, node.name_start, name_buffer_)) continue;
    if (!components_[index].matches(name_buffer_)) continue;
    if (index + 1 == components_.size()) {
      if (!require_dir_ || is_dir(node)) return item(std::move(node));
    } else {
      // A match before the last component expands the next component beneath this node.
      fill(index + 1, node);
    }
  }
  return std::nullopt;
}

}  // namespace zoravik::tools
