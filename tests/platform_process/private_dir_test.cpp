// The private folder for rendezvous files and its lock: decided on the folder opened, never on
// a name alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "child_test_support.hpp"
#include "platform/private_dir.hpp"

namespace zoravik::platform {
namespace {

namespace fs = std::filesystem;
using child_testing::EnvOverride;
using child_testing::read_text;
using child_testing::ScratchDir;
using child_testing::write_text;

constexpr const char* kName = "app.zoravik.test";

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string folder_for_user(const fs::path& temp) {
  return (temp / (std::string(kName) + "-" + std::to_string(::geteuid()))).string();
}

TEST(PrivateDir, RuntimeFolderIsUsedOnlyWhenPrivate) {
  ScratchDir scratch;  // mode 0700
  const EnvOverride runtime("XDG_RUNTIME_DIR", scratch.path().string());
  auto dir = PrivateDir::for_user(kName);
  ASSERT_TRUE(dir) << dir.error();
  write_text(dir->entry_path("entry"), "x");
  EXPECT_EQ(read_text(scratch.path() / "entry"), "x");

  fs::permissions(scratch.path(), fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::add);
  auto open_to_group = PrivateDir::for_user(kName);
  ASSERT_FALSE(open_to_group);
  EXPECT_EQ(open_to_group.error(),
            scratch.path().string() + " is not a private folder of this user");
}

TEST(PrivateDir, WithoutRuntimeFolderOneIsCreatedInTheTemporaryFolder) {
  ScratchDir temp;
  const EnvOverride runtime("XDG_RUNTIME_DIR", std::nullopt);
  const EnvOverride tmpdir("TMPDIR", temp.path().string());
  auto dir = PrivateDir::for_user(kName);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(mode_of(folder_for_user(temp.path())), 0700u);
  // A relative runtime folder counts as unset.
  const EnvOverride relative("XDG_RUNTIME_DIR", "relative");
  ASSERT_TRUE(PrivateDir::for_user(kName));
}

// What another user could have placed under the name in a shared temporary folder.
struct Planted {
  const char* name;
  void (*plant)(const fs::path& at, const fs::path& scratch);
  bool needs_root;
};

class PrivateDirTaken : public ::testing::TestWithParam<Planted> {};

TEST_P(PrivateDirTaken, IsRefused) {
  if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  ScratchDir temp;
  const EnvOverride runtime("XDG_RUNTIME_DIR", std::nullopt);
  const EnvOverride tmpdir("TMPDIR", temp.path().string());
  const fs::path at = folder_for_user(temp.path());
  GetParam().plant(at, temp.path());
  auto dir = PrivateDir::for_user(kName);
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PrivateDirTaken,
    ::testing::Values(
        Planted{"FolderOpenToAll",
                [](const fs::path& at, const fs::path&) {
                  ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
                  ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
                },
                false},
        Planted{"LinkToAPrivateFolder",
                [](const fs::path& at, const fs::path& scratch) {
                  fs::create_directory(scratch / "elsewhere");
                  fs::permissions(scratch / "elsewhere", fs::perms::owner_all,
                                  fs::perm_options::replace);
                  fs::create_directory_symlink(scratch / "elsewhere", at);
                },
                false},
        Planted{"File", [](const fs::path& at, const fs::path&) { write_text(at, ""); }, false},
        Planted{"FolderOfAnotherUser",
                [](const fs::path& at, const fs::path&) {
                  ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
                  ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                },
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateDir, EntriesStayInTheOpenedFolderWhenItsNameIsSwapped) {
  ScratchDir scratch;
  const fs::path original = scratch.path() / "folder";
  fs::create_directory(original);
  fs::permissions(original, fs::perms::owner_all, fs::perm_options::replace);
  auto dir = PrivateDir::open(original);
  ASSERT_TRUE(dir) << dir.error();
  fs::rename(original, scratch.path() / "moved");
  fs::create_directory(original);
  write_text(dir->entry_path("entry"), "x");
  EXPECT_TRUE(fs::exists(scratch.path() / "moved" / "entry"));
  EXPECT_FALSE(fs::exists(original / "entry"));
  ASSERT_TRUE(dir->remove_entry("entry"));
  EXPECT_FALSE(fs::exists(scratch.path() / "moved" / "entry"));
  EXPECT_TRUE(dir->remove_entry("never-there"));
}

TEST(FileLock, OneHolderAtATimeAndFreeOnceReleased) {
  ScratchDir scratch;
  auto dir = PrivateDir::open(scratch.path());
  ASSERT_TRUE(dir) << dir.error();
  auto first = FileLock::try_acquire(*dir, "name.lock");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  auto second = FileLock::try_acquire(*dir, "name.lock");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = FileLock::try_acquire(*dir, "name.lock");
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->has_value());
}

}  // namespace
}  // namespace zoravik::platform
