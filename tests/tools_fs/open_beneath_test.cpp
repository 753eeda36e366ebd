// Opening beneath a folder's descriptor: with openat2 and with the name-by-name fallback, the
// same verdicts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "tools_fs/fixture.hpp"

namespace zoravik::platform {
namespace {

using testing::TempTree;

class OpenBeneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    tree.file("root/f.txt", "f");
    tree.file("root/sub/g.txt", "g");
    tree.file("outside.txt", "secret");
    tree.link("root/to_f", "f.txt");
    tree.link("root/to_sub", "sub");
    tree.link("root/to_outside", tree / "outside.txt");
    ASSERT_EQ(::mkfifo((tree / "root/fifo").c_str(), 0600), 0);
    auto opened = open_canonical_directory(tree / "root", OpenIntent::Lookup);
    ASSERT_TRUE(opened);
    root = std::move(*opened);
  }
  Expected<FileHandle, std::error_code> open(std::string_view relative,
                                             OpenIntent intent = OpenIntent::Read) const {
    return GetParam() ? open_beneath(root, relative, intent)
                      : open_beneath_by_names(root, relative, intent);
  }

  TempTree tree;
  FileHandle root;
};

TEST_P(OpenBeneath, Verdicts) {
  struct Case {
    std::string relative;
    int error;  // 0: opens
    bool regular;
  };
  const std::vector<Case> cases = {
      {"f.txt", 0, true},
      {"sub/g.txt", 0, true},
      {"sub//g.txt", 0, true},
      {"sub", 0, false},
      {"", 0, false},
      {"fifo", 0, false},  // at once: a reader never waits for a writer here
      {"to_f", ELOOP, false},
      {"to_sub/g.txt", ELOOP, false},
      {"to_outside", ELOOP, false},
      {"missing", ENOENT, false},
      {"f.txt/x", ENOTDIR, false},
      {"..", EXDEV, false},
      {"sub/../../outside.txt", EXDEV, false},
      {"/etc/passwd", EXDEV, false},
      {std::string("f.txt\0x", 7), EINVAL, false},
  };
  // Held without being opened (as read_file judges its target first), the same verdicts: a link
  // as the last name is refused, not held itself.
  for (const OpenIntent intent : {OpenIntent::Read, OpenIntent::Inspect}) {
    const auto label = [&](const Case& c) {
      return c.relative + (intent == OpenIntent::Read ? " (read)" : " (inspect)");
    };
    for (const Case& c : cases) {
      const auto file = open(c.relative, intent);
      if (c.error != 0) {
        ASSERT_FALSE(file) << label(c);
        EXPECT_EQ(file.error().value(), c.error) << label(c);
        continue;
      }
      ASSERT_TRUE(file) << label(c) << ": " << file.error().message();
      EXPECT_EQ(is_regular_file(*file), c.regular) << label(c);
    }
  }
}

TEST_P(OpenBeneath, FoldersOpenForListing) {
  const auto sub = open("sub", OpenIntent::Directory);
  ASSERT_TRUE(sub);
  const auto listing = list_directory(std::move(const_cast<FileHandle&>(*sub)));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].name, "g.txt");
  EXPECT_FALSE(open("f.txt", OpenIntent::Directory));
  EXPECT_FALSE(open("to_sub", OpenIntent::Directory));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutOpenat2, OpenBeneath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openat2" : "by_names"; });

TEST(OpenCanonicalDirectory, RefusesALinkOnTheWay) {
  TempTree tree;
  tree.dir("real/inner");
  tree.link("link", tree / "real");
  EXPECT_TRUE(open_canonical_directory(tree / "real/inner", OpenIntent::Directory));
  const auto through_link = open_canonical_directory(tree / "link/inner", OpenIntent::Directory);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().value(), ELOOP);
}

TEST(ReadWholeFile, ReadsTheOpenFileToItsEnd) {
  TempTree tree;
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 31));
  tree.file("big.bin", bytes);
  tree.file("empty", "");
  for (const auto& [name, expected] :
       std::vector<std::pair<std::string, std::string>>{{"big.bin", bytes}, {"empty", ""}}) {
    FileHandle file(::open((tree / name).c_str(), O_RDONLY | O_CLOEXEC));
    const auto content = read_whole_file(file);
    ASSERT_TRUE(content) << name;
    EXPECT_EQ(*content, expected) << name;
  }
}

TEST(NulBytes, NeverReachTheSystem) {
  TempTree tree;
  tree.file("a.txt", "a");
  const std::filesystem::path cut = (tree / "a.txt").string() + std::string(1, '\0') + ".png";
  EXPECT_FALSE(canonicalize(cut));
  EXPECT_TRUE(is_absent(canonicalize(cut).error()));
  EXPECT_FALSE(platform::is_regular_file(cut));
  EXPECT_FALSE(platform::exists_or_dangles(cut));
  EXPECT_FALSE(open_directory(tree.base().string() + std::string(1, '\0')));
}

}  // namespace
}  // namespace zoravik::platform
