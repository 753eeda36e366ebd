// The file primitives under the configuration home's saves and its migration rule.
#include <gtest/gtest.h>

#include "child_test_support.hpp"
#include "platform/fs.hpp"

namespace zoravik::platform {
namespace {

namespace fs = std::filesystem;
using child_testing::read_text;
using child_testing::ScratchDir;
using child_testing::write_text;

// The "hidden" folder holds only a dot-file, so a name starting with a dot must still count as an
// entry; a missing path and a regular file both come back as Unlistable, never as Empty.
TEST(FirstEntry, TellsUnlistableEmptyAndUsedFoldersApart) {
  ScratchDir scratch;
  EXPECT_EQ(first_entry(scratch.path() / "missing"), FirstEntry::Unlistable);
  write_text(scratch.path() / "file", "x");
  EXPECT_EQ(first_entry(scratch.path() / "file"), FirstEntry::Unlistable);
  fs::create_directory(scratch.path() / "empty");
  EXPECT_EQ(first_entry(scratch.path() / "empty"), FirstEntry::Empty);
  write_text(scratch.path() / "hidden" / ".only", "x");
  EXPECT_EQ(first_entry(scratch.path() / "hidden"), FirstEntry::Entry);
}

TEST(WriteAndReplace, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  ScratchDir scratch;
  const fs::path file = scratch.path() / "state.json";
  write_text(file, "old content that is longer");
  // The caller picks the temporary name; afterwards it must be gone and the target must hold
  // exactly "new", so the three new bytes leave no tail of the longer old content.
  const auto written = write_and_replace(scratch.path() / ".state.json.1.tmp", file, "new");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_text(file), "new");
  EXPECT_FALSE(fs::exists(scratch.path() / ".state.json.1.tmp"));
}

TEST(WriteAndReplace, NeverWritesThroughSomethingAlreadyUnderTheTemporaryName) {
  ScratchDir scratch;
  const fs::path file = scratch.path() / "state.json";
  const fs::path victim = scratch.path() / "victim";
  write_text(file, "old");
  write_text(victim, "keep");
  // A symlink already under the temporary name must make the write fail, with both the target and
  // the link's victim left as they were.
  fs::create_symlink(victim, scratch.path() / ".state.json.2.tmp");
  const auto written = write_and_replace(scratch.path() / ".state.json.2.tmp", file, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(read_text(file), "old");
  EXPECT_EQ(read_text(victim), "keep");
}

}  // namespace
}  // namespace zoravik::platform
