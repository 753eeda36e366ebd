// The private folders for the single-instance lock and socket: decided on the folders opened,
// from the root down, never on a name alone.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <string>

#include "child_test_support.hpp"
#include "platform/local_socket.hpp"
#include "platform/private_dir.hpp"

namespace zoravik::platform {
namespace {

namespace fs = std::filesystem;
using child_testing::read_text;
using child_testing::ScratchDir;
using child_testing::write_text;

// lstat reports a link's own mode rather than its target's, and the 07777 mask keeps the
// permission, setuid, setgid and sticky bits while dropping the file-type bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Only the last folder is set to exactly 0700, whatever the umask; any folders created above it
// keep their default modes.
void make_private(const fs::path& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

TEST(PrivateDir, MissingFoldersAreMadePrivateAndEntriesLandInThem) {
  ScratchDir scratch;  // mode 0700
  const fs::path place = scratch.path() / "state" / "app";
  // With `create`, both the missing "state" and "app" levels are made, and each must come out
  // 0700.
  auto dir = PrivateDir::open_owned(place, /*create=*/true);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(mode_of(scratch.path() / "state"), 0700u);
  EXPECT_EQ(mode_of(place), 0700u);
  EXPECT_EQ(dir->path(), place);
  // entry_path joins a name to the opened folder; the write must land at the place named when
  // opening.
  write_text(dir->entry_path("entry"), "x");
  EXPECT_EQ(read_text(place / "entry"), "x");
  // Without `create` a missing folder is an error.
  EXPECT_FALSE(PrivateDir::open_owned(scratch.path() / "absent", /*create=*/false));
}

// Both links lie in scratch and lead to real, which are the user's own and open to nobody else, so
// following them is accepted.
TEST(PrivateDir, LinksInTrustedFoldersAreFollowed) {
  ScratchDir scratch;
  make_private(scratch.path() / "real" / "app");
  fs::create_directory_symlink(scratch.path() / "real", scratch.path() / "absolute");
  // A relative target is resolved from the link's own folder, so both links must reach the same
  // real/app.
  fs::create_directory_symlink("real", scratch.path() / "relative");
  for (const char* link : {"absolute", "relative"}) {
    auto dir = PrivateDir::open_owned(scratch.path() / link / "app", /*create=*/false);
    ASSERT_TRUE(dir) << link << ": " << dir.error();
    write_text(dir->entry_path(link), "x");
    EXPECT_TRUE(fs::exists(scratch.path() / "real" / "app" / link));
  }
}

// What could stand at a place or on the way to it.
struct Planted {
  // Becomes the parameterized test's name through the name generator at the end of the
  // instantiation, so gtest requires it to hold only letters, digits and underscores.
  std::string name;
  // Makes `at` (inside `scratch`) unfit for the lock.
  void (*plant)(const fs::path& at, const fs::path& scratch);
  // Set for plants that hand something to uid 65534, which only root may do; the test skips these
  // otherwise.
  bool needs_root;
};
// The test's name in `ctest -N` and failure messages.
void PrintTo(const Planted& planted, std::ostream* out) {
  *out << planted.name;
}

class PrivateDirRefuses : public ::testing::TestWithParam<Planted> {};

// Each plant gets a fresh scratch folder, and the open is asked to create, so refusal has to come
// from what was planted, not from a missing folder.
TEST_P(PrivateDirRefuses, ThePlace) {
  if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  ScratchDir scratch;
  const fs::path at = scratch.path() / "place";
  GetParam().plant(at, scratch.path());
  auto dir = PrivateDir::open_owned(at, /*create=*/true);
  ASSERT_FALSE(dir) << "opened " << GetParam().name;
  // The error must name a path under scratch, so that it points at where the trouble lies.
  EXPECT_NE(dir.error().find(scratch.path().string()), std::string::npos) << dir.error();
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PrivateDirRefuses,
    ::testing::Values(
        Planted{"FolderOpenToOthers",
                [](const fs::path& at, const fs::path&) {
                  // mkdir's mode goes through the umask, so the chmod that follows is what sets
                  // exactly 0755, letting group and others read and search.
                  ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
                  ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
                },
                false},
        Planted{"File", [](const fs::path& at, const fs::path&) { write_text(at, ""); }, false},
        Planted{"FolderOfAnotherUser",
                [](const fs::path& at, const fs::path&) {
                  ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
                  // The folder is private in mode but owned by another user than the running root.
                  ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                },
                true},
        Planted{"LinkOfAnotherUser",
                [](const fs::path& at, const fs::path& scratch) {
                  make_private(scratch / "elsewhere");
                  fs::create_directory_symlink(scratch / "elsewhere", at);
                  // lchown changes the link itself; its target stays private and the user's own,
                  // so only the link's owner is at fault.
                  ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
                },
                true},
        Planted{"WayThroughAFolderOthersMayWrite",
                [](const fs::path& at, const fs::path& scratch) {
                  // `at` is then reached through a folder that anyone may rename things in.
                  const fs::path open = scratch / "open";
                  // Only "place" becomes 0700; "open" is then set to 0777 without the sticky bit,
                  // so anyone could rename "place" away and put their own folder under that name.
                  make_private(open / "place");
                  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
                  fs::create_directory_symlink(open / "place", at);
                },
                false},
        Planted{"WayThroughAFolderOfAnotherUser",
                [](const fs::path& at, const fs::path& scratch) {
                  const fs::path foreign = scratch / "foreign";
                  make_private(foreign / "place");
                  // This folder is writable only by its owner, but that owner is another user, so
                  // the way is refused even without the open mode.
                  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
                  ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
                  fs::create_directory_symlink(foreign / "place", at);
                },
                true}),
    [](const auto& info) { return info.param.name; });

TEST(PrivateDir, AStickyFolderMayLieOnTheWay) {
  ScratchDir scratch;
  const fs::path shared = scratch.path() / "shared";
  fs::create_directory(shared);
  // With the sticky bit, others may write here but can only rename or remove their own entries, so
  // the way through stays acceptable.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // as /tmp
  auto dir = PrivateDir::open_owned(shared / "mine", /*create=*/true);
  ASSERT_TRUE(dir) << dir.error();
}

TEST(PrivateDir, FreshFoldersArePrivateAndNeverTheSame) {
  ScratchDir scratch;
  // Two calls with the same prefix must each get a folder of their own, directly under the parent,
  // named with the prefix and of mode 0700.
  auto first = PrivateDir::create_fresh(scratch.path(), "instance-");
  auto second = PrivateDir::create_fresh(scratch.path(), "instance-");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(first->path().parent_path(), scratch.path());
  EXPECT_TRUE(first->path().filename().string().starts_with("instance-"));
  EXPECT_EQ(mode_of(first->path()), 0700u);
  // Nothing was written in the first folder, so it is empty and gets removed.
  first->remove_if_empty();
  EXPECT_FALSE(fs::exists(first->path()));
}

TEST(PrivateDir, EntriesStayInTheOpenedFolderWhenItsNameIsSwapped) {
  ScratchDir scratch;
  const fs::path original = scratch.path() / "folder";
  make_private(original);
  auto dir = PrivateDir::open_owned(original, /*create=*/false);
  ASSERT_TRUE(dir) << dir.error();
  // The opened folder is renamed and a new one takes its old name; entry_path must still lead into
  // the folder that was opened, now "moved".
  fs::rename(original, scratch.path() / "moved");
  fs::create_directory(original);
  write_text(dir->entry_path("entry"), "x");
  EXPECT_TRUE(fs::exists(scratch.path() / "moved" / "entry"));
  EXPECT_FALSE(fs::exists(original / "entry"));
  ASSERT_TRUE(dir->remove_entry("entry"));
  EXPECT_FALSE(fs::exists(scratch.path() / "moved" / "entry"));
  // Removing a name that was never there still counts as success.
  EXPECT_TRUE(dir->remove_entry("never-there"));
  // The name leads to another folder now: that one is not removed in its place.
  dir->remove_if_empty();
  // remove_if_empty acts on the opened folder, which is not empty, so the new folder under the old
  // name must be left standing too.
  EXPECT_TRUE(fs::exists(original));
}

TEST(LockFile, OneHolderAtATimeAndItsTextForTheOthers) {
  ScratchDir scratch;
  auto dir = PrivateDir::open_owned(scratch.path(), /*create=*/false);
  ASSERT_TRUE(dir) << dir.error();
  // Held in an optional so that resetting it later drops this handle and its lock.
  std::optional<LockFile> first(*LockFile::open(*dir, "name.lock"));
  auto second = LockFile::open(*dir, "name.lock");
  ASSERT_TRUE(second) << second.error();
  // value_or(false) makes an error count as not locked, so the assertion fails; the line below
  // uses value_or(true) so an error counts as locked and fails the expectation there.
  ASSERT_TRUE(first->try_lock().value_or(false));
  EXPECT_FALSE(second->try_lock().value_or(true));
  ASSERT_TRUE(first->write("/where\n"));
  // The text written by the holder is read through the other handle while that handle is locked
  // out.
  EXPECT_EQ(second->read().value_or(""), "/where\n");
  // A path longer than any one system call takes comes back whole.
  std::string deep;
  while (deep.size() <= 3 * 4096) deep += "/" + std::string(200, 'd');
  // The loop stops at 62 segments of 201 bytes, 12462 bytes, just past three 4096-byte pages; with
  // the newline, 12463 bytes must go through intact.
  ASSERT_TRUE(first->write(deep + "\n"));
  EXPECT_EQ(second->read().value_or(""), deep + "\n");
  // Destroying the first handle releases its lock, so the second can take it.
  first.reset();
  EXPECT_TRUE(second->try_lock().value_or(false));
}

TEST(LockFile, AFolderOrALinkUnderItsNameIsRefused) {
  ScratchDir scratch;
  auto dir = PrivateDir::open_owned(scratch.path(), /*create=*/false);
  ASSERT_TRUE(dir) << dir.error();
  fs::create_directory(scratch.path() / "folder.lock");
  write_text(scratch.path() / "target", "");
  // The link leads to a regular file, so refusing it shows the link itself is checked, not
  // followed.
  fs::create_symlink(scratch.path() / "target", scratch.path() / "link.lock");
  for (const char* name : {"folder.lock", "link.lock"}) {
    auto lock = LockFile::open(*dir, name);
    ASSERT_FALSE(lock) << name;
    EXPECT_EQ(lock.error(),
              (scratch.path() / name).string() + " is not a regular file of this user");
  }
}

TEST(LocalSocket, ThePeerIsKnownOnBothEnds) {
  ScratchDir scratch;
  auto dir = PrivateDir::open_owned(scratch.path(), /*create=*/false);
  ASSERT_TRUE(dir) << dir.error();
  auto listener = listen_local(*dir, "socket");
  ASSERT_TRUE(listener) << listener.error();
  // The listener is in the queue's hands: no accept is needed to connect and know who listens.
  auto connection = connect_local(*dir, "socket");
  ASSERT_TRUE(connection) << connection.error();
  // value_or(~0u) turns a failed lookup into a value that cannot match the current user.
  EXPECT_EQ(peer_user_id(*connection).value_or(~0u), current_user_id());
  // Five bytes with a one-second limit succeed with nobody reading on the listening side.
  EXPECT_TRUE(send_all(*connection, "hello", std::chrono::milliseconds(1000)));
  // A name already taken is never listened on in its place.
  EXPECT_FALSE(listen_local(*dir, "socket"));
  ASSERT_TRUE(dir->remove_entry("socket"));
  // Once its entry is removed the name no longer reaches the still-open listener.
  EXPECT_FALSE(connect_local(*dir, "socket"));
}

TEST(HangupWatch, NoticesTheOtherEndGoing) {
  int fds[2];
  // SOCK_CLOEXEC keeps both ends from leaking into children started by other tests; each end is
  // then owned by a FileHandle.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FileHandle ours(fds[0]);
  FileHandle theirs(fds[1]);
  std::atomic<int> calls{0};
  auto watch = HangupWatch::start(ours.get(), [&calls] { ++calls; });
  ASSERT_TRUE(watch) << watch.error();
  // Data is no hang-up.
  ASSERT_EQ(::write(theirs.get(), "x", 1), 1);
  // A pending byte must not read as a hang-up.
  EXPECT_FALSE((*watch)->hung_up());
  theirs.reset();
  // Closing the other end must run the callback exactly once; eventually polls because it runs on
  // the watch's own schedule.
  EXPECT_TRUE(child_testing::eventually([&] { return calls.load() == 1; }));
  EXPECT_TRUE((*watch)->hung_up());
}

}  // namespace
}  // namespace zoravik::platform
