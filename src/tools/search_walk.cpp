#include "tools/search_walk.hpp"

#include <deque>
#include <optional>
#include <vector>

#include "platform/descriptors.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"

namespace zoravik::tools {
namespace {

using platform::ListedKind;

struct Entry {
  std::string name;
  ListedKind kind = ListedKind::Unknown;
  std::error_code failure;  // set when the folder could not be read further here
};

// One folder on the way down. While `stream` is open its entries come from it; once closed to
// bound the descriptors, the entries it still had wait in `ahead`, and `reopened` (found again
// by "..") opens them.
struct Level {
  platform::DirectoryStream stream;
  platform::FileHandle reopened;
  std::deque<Entry> ahead;
  platform::FileId identity;
  std::size_t prefix = 0;  // length of the relative path of this folder's entries' parent part

  bool is_open() const { return stream.valid() || reopened.valid(); }
  int fd() const { return stream.valid() ? stream.fd() : reopened.get(); }
};

bool is_dot_entry(const char* name) {
  return name[0] == '.';
}

// The next entry of a folder; nullopt at its end.
std::optional<Entry> next_entry(Level& level) {
  if (level.stream.valid()) {
    auto entry = level.stream.next();
    if (!entry) return Entry{{}, ListedKind::Unknown, entry.error()};
    if (!*entry) return std::nullopt;
    return Entry{(*entry)->name, (*entry)->kind, {}};
  }
  if (level.ahead.empty()) return std::nullopt;
  Entry entry = std::move(level.ahead.front());
  level.ahead.pop_front();
  return entry;
}

// Reads the rest of a folder's entries into memory and closes it.
void read_ahead_and_close(Level& level) {
  while (level.stream.valid()) {
    auto entry = level.stream.next();
    if (!entry) {
      level.ahead.push_back(Entry{{}, ListedKind::Unknown, entry.error()});
      break;
    }
    if (!*entry) break;
    if (is_dot_entry((*entry)->name)) continue;
    level.ahead.push_back(Entry{(*entry)->name, (*entry)->kind, {}});
  }
  level.stream.close();
}

class TreeWalk {
 public:
  explicit TreeWalk(SearchWalkVisitor& visitor) : visitor_(visitor) {}

  // A root that cannot be read fails the walk; so does any step that finds the process out of
  // descriptors or memory, which would otherwise drop what lies beyond it without a word.
  std::optional<std::error_code> run(const std::filesystem::path& root) {
    const auto kind = platform::kind_of(root);
    if (!kind) return kind.error();
    if (!visitor_.admit()) return std::nullopt;
    if (*kind == ListedKind::Regular) {
      // A root that is a file is searched itself; its relative path is empty.
      visitor_.file(platform::kWorkingFolder, root.c_str(), std::string());
      return std::nullopt;
    }
    if (*kind != ListedKind::Directory) return std::nullopt;
    auto dir = platform::open_canonical_directory(root, platform::OpenIntent::Directory);
    if (!dir) return dir.error();
    if (const auto error = push(std::move(*dir))) return error;
    walk();
    return failure_;
  }

 private:
  // Takes the descriptor; the error when it cannot be read as a folder.
  std::optional<std::error_code> push(platform::FileHandle dir) {
    const auto identity = platform::file_id(dir.get());
    if (!identity) return identity.error();
    auto stream = platform::DirectoryStream::open(std::move(dir));
    if (!stream) return stream.error();
    Level level;
    level.identity = *identity;
    level.stream = std::move(*stream);
    level.prefix = relative_.size();
    if (open_levels_ == kMaxOpenSearchFolders) {
      read_ahead_and_close(levels_[levels_.size() - open_levels_]);
      --open_levels_;
    }
    levels_.push_back(std::move(level));
    ++open_levels_;
    return std::nullopt;
  }

  // False when the error ends the walk (recorded in failure_), true when only the one entry or
  // folder is passed by.
  bool passes_by(const std::error_code& error) {
    if (!platform::is_out_of_resources(error)) return true;
    failure_ = error;
    return false;
  }

  // Leaves the finished top folder. A closed parent is found again through "..", and must be the
  // very folder that was left: one moved away meanwhile cannot be reached safely, nor can those
  // above it (all closed too), so the walk ends there with one error.
  void pop() {
    const Level& top = levels_.back();
    if (levels_.size() >= 2 && !levels_[levels_.size() - 2].is_open()) {
      Level& parent = levels_[levels_.size() - 2];
      auto up = platform::open_parent_directory(top.fd());
      if (!up && !passes_by(up.error())) {
        levels_.clear();
        open_levels_ = 0;
        return;
      }
      bool same = false;
      if (up) {
        const auto identity = platform::file_id(up->get());
        same = identity && *identity == parent.identity;
      }
      if (!same) {
        levels_.clear();
        open_levels_ = 0;
        visitor_.admit();
        return;
      }
      parent.reopened = std::move(*up);
      ++open_levels_;
    }
    levels_.pop_back();
    --open_levels_;
  }

  void walk() {
    while (!levels_.empty()) {
      Level& level = levels_.back();
      std::optional<Entry> entry = next_entry(level);
      if (!entry) {
        pop();
        continue;
      }
      if (entry->failure) {
        if (!passes_by(entry->failure)) return;
        // An unreadable rest of a folder counts as one entry, and the folder ends there.
        if (!visitor_.admit()) return;
        pop();
        continue;
      }
      const char* name = entry->name.c_str();
      if (is_dot_entry(name)) continue;  // dot-entries (and "." and "..") with their subtrees
      if (!visitor_.admit()) return;
      ListedKind kind = entry->kind;
      if (kind == ListedKind::Unknown) {
        // Anything but a folder or a regular file is skipped, as links are.
        const auto looked = platform::kind_at(level.fd(), name);
        if (!looked) {
          if (!passes_by(looked.error())) return;
          continue;
        }
        kind = *looked;
      }
      relative_.resize(level.prefix);
      relative_ += name;
      if (kind == ListedKind::Directory) {
        auto child = platform::open_directory_at(level.fd(), name);
        relative_.push_back('/');
        const auto not_pushed = child ? push(std::move(*child)) : child.error();
        if (not_pushed) {
          if (!passes_by(*not_pushed)) return;
          if (!visitor_.admit()) return;  // the walk's error for the folder
        }
      } else if (kind == ListedKind::Regular) {
        visitor_.file(level.fd(), name, relative_);
      }
    }
  }

  SearchWalkVisitor& visitor_;
  std::vector<Level> levels_;
  std::size_t open_levels_ = 0;  // the deepest ones; those above them are closed
  std::string relative_;
  std::optional<std::error_code> failure_;
};

}  // namespace

std::optional<std::error_code> walk_search_tree(const std::filesystem::path& root,
                                                SearchWalkVisitor& visitor) {
  return TreeWalk(visitor).run(root);
}

}  // namespace zoravik::tools
