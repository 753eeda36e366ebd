#include "platform/confine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform_process/child_test_support.hpp"

namespace zoravik::platform {
namespace {

namespace fs = std::filesystem;
using child_testing::write_text;
using TempDir = child_testing::ScratchDir;

class ConfinedChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_confine_children()) GTEST_SKIP() << "the kernel offers no Landlock";
    root_ = fs::canonical(scratch_.path());
    write_text(root_ / "inside" / "a.txt", "inside\n");
    write_text(root_ / "inside" / "deeper" / "b.txt", "deeper\n");
    write_text(root_ / "outside.txt", "outside\n");
    write_text(root_ / "granted.txt", "granted\n");
  }

  // `cat` run confined to the folder "inside", with granted.txt readable as a single file.
  Result<CapturedRun> cat(const std::string& path) {
    auto folder = open_canonical_directory(root_ / "inside", OpenIntent::Lookup);
    EXPECT_TRUE(folder.has_value());
    const auto program = find_on_path("cat");
    EXPECT_TRUE(program.has_value());
    ConfinedReads reads;
    reads.folder = &*folder;
    reads.program = *program;
    reads.files = {root_ / "granted.txt", root_ / "missing.txt"};
    auto confinement = confine_child_reads(reads);
    EXPECT_TRUE(confinement.has_value()) << confinement.error();
    Command command;
    command.program = *program;
    command.args = {path};
    command.stdin_mode = Stdio::Null;
    command.confinement = std::move(*confinement);
    return run_captured(command);
  }

  TempDir scratch_;
  fs::path root_;
};

TEST_F(ConfinedChild, ReadsBeneathItsFolderAndTheGrantedFilesOnly) {
  for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt", "inside\n"},  // the working folder is the confined one
           {"deeper/b.txt", "deeper\n"},
           {(root_ / "granted.txt").string(), "granted\n"}}) {
    auto run = cat(path);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status.code, 0) << path << ": " << run->stderr_bytes;
    EXPECT_EQ(run->stdout_bytes, expected) << path;
  }
  for (const std::string path : {(root_ / "outside.txt").string(), std::string("../outside.txt"),
                                 std::string("/etc/passwd")}) {
    auto run = cat(path);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_NE(run->status.code, 0) << path;
    EXPECT_TRUE(run->stdout_bytes.empty()) << path;
  }
}

TEST_F(ConfinedChild, ALinkInsideLeadsNowhereOutside) {
  fs::create_symlink(root_ / "outside.txt", root_ / "inside" / "link.txt");
  auto run = cat("link.txt");
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_NE(run->status.code, 0);
  EXPECT_TRUE(run->stdout_bytes.empty());
}

TEST_F(ConfinedChild, TheFolderIsTheOneOpenedEvenWhenItsNameIsSwappedAfterwards) {
  auto folder = open_canonical_directory(root_ / "inside", OpenIntent::Lookup);
  ASSERT_TRUE(folder.has_value());
  const auto program = find_on_path("cat");
  ASSERT_TRUE(program.has_value());
  ConfinedReads reads;
  reads.folder = &*folder;
  reads.program = *program;
  auto confinement = confine_child_reads(reads);
  ASSERT_TRUE(confinement.has_value()) << confinement.error();
  // The name now leads to another folder; the child still works in, and reads beneath, the
  // folder that was opened.
  fs::rename(root_ / "inside", root_ / "moved");
  write_text(root_ / "inside" / "a.txt", "impostor\n");
  Command command;
  command.program = *program;
  command.args = {"a.txt"};
  command.working_dir = root_ / "inside";  // ignored: the confinement's folder wins
  command.confinement = std::move(*confinement);
  auto run = run_captured(command);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->stdout_bytes, "inside\n");
  command.args = {(root_ / "inside" / "a.txt").string()};
  run = run_captured(command);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->stdout_bytes.empty());
}

}  // namespace
}  // namespace zoravik::platform
