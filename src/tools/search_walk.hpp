#pragma once
// The folder walk of the built-in search: depth first from the root, each folder before its
// contents, entries in the order the file system lists them. Links are neither followed nor
// reported; dot-entries are left out with their subtrees. However deep the tree, it holds a
// bounded number of descriptors (the process shares its limit with everything else it does).
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace zoravik::tools {

class SearchWalkVisitor {
 public:
  virtual ~SearchWalkVisitor() = default;
  // Every entry that is not a dot-entry, and every entry the walk failed to read, comes here
  // first; false ends the walk.
  virtual bool admit() = 0;
  // A regular file: `dir` is the open folder holding it (or platform::kWorkingFolder with the
  // root's path as `name` when the root is itself a file), `relative` its '/'-separated path below
  // the root.
  virtual void file(int dir, const char* name, const std::string& relative) = 0;
};

// Folders held open at once; deeper ones are read ahead and closed, and found again by "..".
inline constexpr std::size_t kMaxOpenSearchFolders = 16;

// `root` is canonical. Entries and folders that cannot be read are passed by; the walk fails, with
// the system's error, when the root cannot be read or when the process runs out of descriptors or
// memory on the way (what lies beyond would be missing without a word).
std::optional<std::error_code> walk_search_tree(const std::filesystem::path& root,
                                                SearchWalkVisitor& visitor);

}  // namespace zoravik::tools
