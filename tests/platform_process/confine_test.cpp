/*
 * Checks that a child started under confine_child_reads can read only beneath the opened folder,
 * which is also its working folder, plus granted files given as absolute paths that are not links.
 * With a newer Landlock version it also cannot connect to or bind TCP ports, reach an abstract
 * unix socket, or signal an outside process. The ConfinedChild fixture builds a scratch tree and
 * runs cat, or the probe program, through run_captured. Each case is judged by the exit code and
 * the captured output.
 */
#include "platform/confine.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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
    // Canonicalising resolves any link in the temporary folder's path. A granted path that passes
    // through a link grants nothing, as the last test shows.
    root_ = fs::canonical(scratch_.path());
    write_text(root_ / "inside" / "a.txt", "inside\n");
    write_text(root_ / "inside" / "deeper" / "b.txt", "deeper\n");
    write_text(root_ / "outside.txt", "outside\n");
    write_text(root_ / "granted.txt", "granted\n");
  }

  // `cat` run confined to the folder "inside", with granted.txt readable as a single file.
  Result<CapturedRun> cat(const std::string& path) {
    auto folder = open_canonical_directory(root_ / "inside", OpenIntent::Lookup);
    // EXPECT is used instead of ASSERT because this helper returns a value.
    EXPECT_TRUE(folder.has_value());
    const auto program = find_on_path("cat");
    EXPECT_TRUE(program.has_value());
    ConfinedReads reads;
    reads.folder = &*folder;
    reads.program = *program;
    // missing.txt does not exist, yet the confinement is still expected to be built, so a missing
    // granted file is no error.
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
  // An absolute path outside, a relative path that climbs out, and a system file must all fail
  // with nothing printed.
  for (const std::string path : {(root_ / "outside.txt").string(), std::string("../outside.txt"),
                                 std::string("/etc/passwd")}) {
    auto run = cat(path);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_NE(run->status.code, 0) << path;
    EXPECT_TRUE(run->stdout_bytes.empty()) << path;
  }
}

TEST_F(ConfinedChild, ALinkInsideLeadsNowhereOutside) {
  // The link lies inside the folder but resolves to a file outside, so reading through it is
  // refused.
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
  // By name this absolute path now leads into the new "inside", which is not the confined folder,
  // so nothing is read.
  command.args = {(root_ / "inside" / "a.txt").string()};
  run = run_captured(command);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->stdout_bytes.empty());
}

// A loopback TCP listener and a listener on an abstract unix socket, held by this process.
class Listeners {
 public:
  Listeners() {
    // Binding loopback with port 0 lets the kernel choose the port; getsockname writes it back
    // into `address`.
    tcp_ = FileHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(tcp_.get(), any, length), 0);
    EXPECT_EQ(::listen(tcp_.get(), 8), 0);
    EXPECT_EQ(::getsockname(tcp_.get(), any, &length), 0);
    port_ = ntohs(address.sin_port);

    // The pid in the name keeps concurrent runs from clashing on the same abstract name.
    abstract_name_ = "zoravik-confine-test-" + std::to_string(::getpid());
    abstract_ = FileHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    // sun_path[0] stays zero, which puts the name in the abstract namespace. The length covers
    // only the leading zero and the name, with no trailing terminator.
    std::memcpy(unix_address.sun_path + 1, abstract_name_.data(), abstract_name_.size());
    const auto unix_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name_.size());
    EXPECT_EQ(::bind(abstract_.get(), reinterpret_cast<sockaddr*>(&unix_address), unix_length), 0);
    EXPECT_EQ(::listen(abstract_.get(), 8), 0);
  }
  std::string port() const { return std::to_string(port_); }
  const std::string& abstract_name() const { return abstract_name_; }

 private:
  FileHandle tcp_;
  FileHandle abstract_;
  int port_ = 0;
  std::string abstract_name_;
};

// The probe run confined with the rights of Landlock version `abi`; its exit code (13: refused).
int probe(const fs::path& folder, int abi, const std::vector<std::string>& args) {
  auto handle = open_canonical_directory(folder, OpenIntent::Lookup);
  EXPECT_TRUE(handle.has_value());
  ConfinedReads reads;
  reads.folder = &*handle;
  reads.program = ZORAVIK_CONFINE_PROBE;
  auto confinement = confine_child_reads(reads, abi);
  EXPECT_TRUE(confinement.has_value()) << confinement.error();
  Command command;
  command.program = ZORAVIK_CONFINE_PROBE;
  command.args = args;
  command.stdin_mode = Stdio::Null;
  command.confinement = std::move(*confinement);
  auto run = run_captured(command);
  EXPECT_TRUE(run.has_value()) << run.error();
  // With no exit code, for example when the probe is killed by a signal, -1 is returned so no
  // expectation of 0 or 13 can pass.
  return run->status.code.value_or(-1);
}

TEST_F(ConfinedChild, NoPortNoAbstractSocketAndNoSignalOutsideWhereTheKernelHandlesThem) {
  const Listeners listeners;
  struct Reach {
    std::vector<std::string> args;
    int handled_from;  // the Landlock version that can refuse it
  };
  // For example, under version 5 only the two TCP probes should return 13, while the abstract
  // socket and signal probes should return 0.
  const std::vector<Reach> reaches = {
      {{"connect-tcp", listeners.port()}, 4},
      {{"bind-tcp"}, 4},
      {{"connect-abstract", listeners.abstract_name()}, 6},
      {{"signal", std::to_string(::getpid())}, 6},
  };
  // The kernel's own version, and older ones the rule set degrades to: what a version cannot
  // refuse still works, which shows that each probe can succeed at all.
  for (const int abi : std::set<int>{landlock_abi(), 5, 3}) {
    // Versions newer than the kernel's cannot be requested, so they are skipped.
    if (abi > landlock_abi()) continue;
    for (const auto& reach : reaches) {
      EXPECT_EQ(probe(root_ / "inside", abi, reach.args), abi >= reach.handled_from ? 13 : 0)
          << reach.args.front() << " under Landlock version " << abi;
    }
  }
}

TEST_F(ConfinedChild, AGrantedFileThatIsALinkOrLiesBehindOneGrantsNothing) {
  write_text(root_ / "real" / "config", "real\n");
  fs::create_symlink(root_ / "outside.txt", root_ / "link-to-file");
  fs::create_symlink(root_, root_ / "link-to-folder");
  const auto program = find_on_path("cat");
  ASSERT_TRUE(program.has_value());
  const auto cat_granted = [&](const fs::path& granted, const fs::path& read) {
    auto folder = open_canonical_directory(root_ / "inside", OpenIntent::Lookup);
    EXPECT_TRUE(folder.has_value());
    ConfinedReads reads;
    reads.folder = &*folder;
    reads.program = *program;
    reads.files = {granted};
    auto confinement = confine_child_reads(reads);
    EXPECT_TRUE(confinement.has_value()) << confinement.error();
    Command command;
    command.program = *program;
    command.args = {read.string()};
    command.stdin_mode = Stdio::Null;
    command.confinement = std::move(*confinement);
    auto run = run_captured(command);
    EXPECT_TRUE(run.has_value()) << run.error();
    return std::string(run->stdout_bytes.view());
  };
  // A granted path with ".." still resolves to the real file and grants it.
  EXPECT_EQ(cat_granted(root_ / "real" / "config", root_ / "real" / "config"), "real\n");
  EXPECT_EQ(cat_granted(root_ / "real" / ".." / "real" / "config", root_ / "real" / "config"),
            "real\n");
  // A granted link, or a path through a linked folder, grants neither the link nor its target.
  EXPECT_EQ(cat_granted(root_ / "link-to-file", root_ / "outside.txt"), "");
  EXPECT_EQ(cat_granted(root_ / "link-to-file", root_ / "link-to-file"), "");
  EXPECT_EQ(cat_granted(root_ / "link-to-folder" / "outside.txt", root_ / "outside.txt"), "");
  // A relative granted path grants nothing, even though granted.txt exists.
  EXPECT_EQ(cat_granted("granted.txt", root_ / "granted.txt"), "");  // not absolute
}

}  // namespace
}  // namespace zoravik::platform
