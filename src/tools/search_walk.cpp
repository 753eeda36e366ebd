#include "tools/search_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fs.hpp"

namespace zoravik::tools {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  bool failed = false;  // the folder could not be read further here
};

// One folder on the way down. While `stream` is open its entries come from it; once closed to
// bound the descriptors, the entries it still had wait in `ahead`, and `reopened` (found again
// by "..") opens them.
struct Level {
  DirStream stream;
  platform::FileHandle reopened;
  std::deque<Entry> ahead;
  struct stat identity {};
  std::size_t prefix = 0;  // length of the relative path of this folder's entries' parent part

  bool is_open() const { return stream != nullptr || reopened.valid(); }
  int fd() const { return stream ? ::dirfd(stream.get()) : reopened.get(); }
};

bool is_dot_entry(const char* name) {
  return name[0] == '.';
}

// The next entry of a folder; nullopt at its end.
std::optional<Entry> next_entry(Level& level) {
  if (level.stream) {
    errno = 0;
    const dirent* entry = ::readdir(level.stream.get());
    if (entry == nullptr) {
      if (errno == 0) return std::nullopt;
      return Entry{{}, DT_UNKNOWN, true};
    }
    return Entry{entry->d_name, entry->d_type, false};
  }
  if (level.ahead.empty()) return std::nullopt;
  Entry entry = std::move(level.ahead.front());
  level.ahead.pop_front();
  return entry;
}

// Reads the rest of a folder's entries into memory and closes it.
void read_ahead_and_close(Level& level) {
  while (level.stream) {
    errno = 0;
    const dirent* entry = ::readdir(level.stream.get());
    if (entry == nullptr) {
      if (errno != 0) level.ahead.push_back(Entry{{}, DT_UNKNOWN, true});
      break;
    }
    if (is_dot_entry(entry->d_name)) continue;
    level.ahead.push_back(Entry{entry->d_name, entry->d_type, false});
  }
  level.stream.reset();
}

bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class TreeWalk {
 public:
  explicit TreeWalk(SearchWalkVisitor& visitor) : visitor_(visitor) {}

  void run(const std::filesystem::path& root) {
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) {
      visitor_.admit();  // the walk's error for the root
      return;
    }
    if (!visitor_.admit()) return;
    if (S_ISREG(info.st_mode)) {
      // A root that is a file is searched itself; its relative path is empty.
      visitor_.file(AT_FDCWD, root.c_str(), std::string());
      return;
    }
    if (!S_ISDIR(info.st_mode)) return;
    auto dir = platform::open_canonical_directory(root, platform::OpenIntent::Directory);
    if (!dir || !push(dir->release())) {
      visitor_.admit();
      return;
    }
    walk();
  }

 private:
  // Takes the descriptor; false when it cannot be read as a folder.
  bool push(int fd) {
    DirStream stream(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (!stream) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    Level level;
    if (::fstat(fd, &level.identity) != 0) return false;
    level.stream = std::move(stream);
    level.prefix = relative_.size();
    if (open_levels_ == kMaxOpenSearchFolders) {
      read_ahead_and_close(levels_[levels_.size() - open_levels_]);
      --open_levels_;
    }
    levels_.push_back(std::move(level));
    ++open_levels_;
    return true;
  }

  // Leaves the finished top folder. A closed parent is found again through "..", and must be the
  // very folder that was left: one moved away meanwhile cannot be reached safely, nor can those
  // above it (all closed too), so the walk ends there with one error.
  void pop() {
    const Level& top = levels_.back();
    if (levels_.size() >= 2 && !levels_[levels_.size() - 2].is_open()) {
      Level& parent = levels_[levels_.size() - 2];
      platform::FileHandle up(
          ::openat(top.fd(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat info {};
      if (!up.valid() || ::fstat(up.get(), &info) != 0 || !same_object(info, parent.identity)) {
        levels_.clear();
        open_levels_ = 0;
        visitor_.admit();
        return;
      }
      parent.reopened = std::move(up);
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
      if (entry->failed) {
        // An unreadable rest of a folder counts as one entry, and the folder ends there.
        if (!visitor_.admit()) return;
        pop();
        continue;
      }
      const char* name = entry->name.c_str();
      if (is_dot_entry(name)) continue;  // dot-entries (and "." and "..") with their subtrees
      if (!visitor_.admit()) return;
      unsigned char type = entry->type;
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(level.fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Anything but a folder or a regular file is skipped, as links are.
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
      }
      relative_.resize(level.prefix);
      relative_ += name;
      if (type == DT_DIR) {
        const int child =
            ::openat(level.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        relative_.push_back('/');
        if (!push(child) && !visitor_.admit()) return;  // the walk's error for the folder
      } else if (type == DT_REG) {
        visitor_.file(level.fd(), name, relative_);
      }
    }
  }

  SearchWalkVisitor& visitor_;
  std::vector<Level> levels_;
  std::size_t open_levels_ = 0;  // the deepest ones; those above them are closed
  std::string relative_;
};

}  // namespace

void walk_search_tree(const std::filesystem::path& root, SearchWalkVisitor& visitor) {
  TreeWalk(visitor).run(root);
}

}  // namespace zoravik::tools
