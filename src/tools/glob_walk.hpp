#pragma once
// The file-walk glob: a pattern text ('?', '*', '**' as a whole component, '[...]', '[!...]'
// with ranges) matched against the file system, yielding paths lazily in a fixed order:
// ascending code-point order of names within each directory, depth first, links to
// directories followed. Components without wildcards are looked up directly.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/fs.hpp"
#include "support/expected.hpp"
#include "tools/path_syntax.hpp"

namespace zoravik::tools {

// A refused pattern: the position counts characters from the start of the whole pattern text.
struct GlobPatternError {
  std::size_t position;
  std::string_view reason;
  std::string text() const;  // "Pattern syntax error near position {}: {}"
};

// One path component of a pattern.
class GlobComponent {
 public:
  // `chars` from `begin` to `end`; errors name the position `position_base + i`.
  static Expected<GlobComponent, GlobPatternError> compile(const std::u32string& chars,
                                                           std::size_t begin, std::size_t end,
                                                           std::size_t position_base,
                                                           path_syntax::Style style);

  bool matches(std::u32string_view name) const;
  bool is_literal() const { return literal_; }
  bool is_recursive() const { return recursive_; }
  bool starts_with_dot() const;
  const std::string& literal_text() const { return literal_text_; }

  enum class TokenKind : std::uint8_t { Char, AnyChar, AnySequence, AnyRecursive, Within, Except };
  struct Token {
    TokenKind kind;
    char32_t c = 0;         // Char
    std::uint32_t set = 0;  // Within, Except: index into sets_
  };
  struct Range {
    char32_t low, high;
  };

 private:
  bool token_matches(const Token& token, char32_t c) const;

  std::vector<Token> tokens_;
  std::vector<std::vector<Range>> sets_;
  bool literal_ = true;
  bool recursive_ = false;
  std::string literal_text_;
};

// Checks a whole pattern (or a component of it) without keeping anything: the first error in
// text order, positions as in GlobComponent::compile.
std::optional<GlobPatternError> check_glob_syntax(const std::u32string& chars, std::size_t begin,
                                                  std::size_t end, std::size_t position_base,
                                                  path_syntax::Style style);

class GlobWalk {
 public:
  // One step of the walk: a matching path, or a directory that could not be read.
  struct Item {
    std::filesystem::path::string_type path;
    std::error_code error;  // set for an unreadable directory; path names it
    // The object found under `path`, held (not opened) when it was met, links followed: judge
    // this, not the path, which may name something else by now. Invalid when nothing could be
    // held there (a dangling link).
    std::shared_ptr<const platform::FileHandle> object;
    // Where a match that is not a folder lies, as the walk met it: the real location of the folder
    // it was found in and its name as read there (for a link, the canonical place it leads to,
    // when that is the object held). Empty for a folder and where the walk cannot tell.
    std::filesystem::path::string_type location;
  };

  // `text` is the whole pattern text (valid UTF-8). Its first `start_length` bytes name the
  // directory where the walk starts and are taken literally, so wildcard characters in the
  // root's own name act as plain characters; the rest is the pattern proper.
  // With `confine_to` (a canonical folder), a folder whose real location lies outside it is
  // neither listed nor entered.
  static Expected<GlobWalk, GlobPatternError> create(
      std::string_view text, std::size_t start_length,
      path_syntax::Style style = path_syntax::kHostStyle,
      const std::filesystem::path* confine_to = nullptr);

  // The next item, or nullopt when the walk is over.
  std::optional<Item> next();
  // What ended the walk early, if anything: the start could not be held or listed, or the process
  // ran out of descriptors or memory (then any later item could be missing). Folders and entries
  // that cannot be read are error items instead, and the walk goes on.
  const std::optional<std::error_code>& failure() const { return failure_; }

 private:
  using NativeString = std::filesystem::path::string_type;
  static constexpr std::size_t kDone = SIZE_MAX;

  // Directories read on the way down, so a recursive wildcard never enters one twice.
  struct Ancestor {
    platform::FileId id;
    std::shared_ptr<const Ancestor> parent;
  };
  using AncestorChain = std::shared_ptr<const Ancestor>;

  // Each step is taken from the folder in hand, by one name: the walk costs what it visits, and
  // what it finds is what lies in the folder it listed, whatever the names above mean by then.
  using Held = std::shared_ptr<const platform::FileHandle>;
  struct Node {
    NativeString path;
    std::size_t name_start = 0;  // where the last name begins in path
    std::size_t index = 0;       // component to match next; kDone once matched whole
    std::int8_t is_dir = -1;     // -1 unknown
    AncestorChain chain;
    Held folder;  // the folder it was found in (none for the start)
    Held object;  // the object itself, once held
    // Real locations, asked of the folders' descriptors once and shared by their entries (null
    // until asked, or when it could not be told).
    std::shared_ptr<const NativeString> location;         // of this node, as a folder
    std::shared_ptr<const NativeString> folder_location;  // of `folder`
  };
  struct ErrorItem {
    NativeString path;
    std::error_code error;
  };
  using Task = std::variant<Node, ErrorItem>;

  // The node's object, held on first use; nullptr when nothing can be held there.
  const platform::FileHandle* hold(Node& node);
  Item item(Node node);
  NativeString locate(Node& node, const platform::FileHandle& object) const;
  bool is_dir(Node& node);
  // Ends the walk with `error` when it is one no walk can pass by (see failure()).
  void judge_failure(const Node& node, const std::error_code& error);
  void fill(std::size_t index, Node& parent);
  void add(std::size_t index, Node node);
  Node child(const Node& parent, const NativeString& name, std::int8_t is_dir,
             AncestorChain chain) const;

  std::optional<platform::DirectoryListing> list_if_confined(Node& parent);

  std::vector<GlobComponent> components_;
  std::optional<std::string> confine_to_;  // canonical folder, as bytes
  bool require_dir_ = false;
  std::optional<Node> start_;
  std::vector<Task> todo_;
  std::u32string name_buffer_;
  std::optional<std::error_code> failure_;
};

}  // namespace zoravik::tools
