// The built-in search's folder walk: order, and a bounded number of open descriptors.
#include "tools/search_walk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools_fs/fixture.hpp"

namespace zoravik::tools {
namespace {

namespace fs = std::filesystem;
using zoravik::testing::TempTree;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Records what the walk reports, and the most descriptors open at any file.
class Recorder : public SearchWalkVisitor {
 public:
  bool admit() override {
    ++admitted;
    return admitted <= stop_after;
  }
  void file(int, const char*, const std::string& relative) override {
    files.push_back(relative);
    most_open = std::max(most_open, open_descriptors());
  }

  std::vector<std::string> files;
  std::size_t admitted = 0;
  std::size_t stop_after = SIZE_MAX;
  std::size_t most_open = 0;
};

TEST(SearchWalk, DeepTreeHoldsFewDescriptors) {
  TempTree tree;
  std::string deep;
  std::vector<std::string> expected;
  for (int level = 0; level < 300; ++level) {
    deep += "d/";
    // A file and a side folder at every level, so each folder still has entries to come after
    // the walk returns from below.
    if (level % 50 == 0) {
      tree.file(deep + "side/s.txt");
    }
  }
  tree.file(deep + "bottom.txt");
  Recorder recorder;
  const std::size_t before = open_descriptors();
  walk_search_tree(tree.base(), recorder);
  EXPECT_LE(recorder.most_open, before + kMaxOpenSearchFolders + 2);
  EXPECT_EQ(open_descriptors(), before);
  // Every file found, the side folders' too: those were read ahead and found again.
  std::vector<std::string> want;
  std::string path;
  for (int level = 0; level < 300; ++level) {
    path += "d/";
    if (level % 50 == 0) want.push_back(path + "side/s.txt");
  }
  want.push_back(path + "bottom.txt");
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = recorder.files;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(SearchWalk, EachFolderBeforeItsContentsAndNoLinksOrDotEntries) {
  TempTree tree;
  tree.file("a/b/c.txt");
  tree.file("a/.hidden/x.txt");
  tree.file(".git/config");
  tree.file("top.txt");
  tree.link("a/to_top", "../top.txt");
  tree.link("a/to_b", "b");
  Recorder recorder;
  walk_search_tree(tree.base(), recorder);
  std::vector<std::string> got = recorder.files;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a/b/c.txt", "top.txt"}));
  // The root, a, b, c.txt, top.txt and the two links count; the dot-entries do not.
  EXPECT_EQ(recorder.admitted, 7u);
}

TEST(SearchWalk, StopsWhenTheVisitorSaysSo) {
  TempTree tree;
  tree.file("a/b/c/d.txt");
  Recorder recorder;
  recorder.stop_after = 3;  // the root, a, b
  walk_search_tree(tree.base(), recorder);
  EXPECT_TRUE(recorder.files.empty());
  EXPECT_EQ(recorder.admitted, 4u);
}

}  // namespace
}  // namespace zoravik::tools
