// Single instance: of any number of launches only the lock holder listens; every other launch
// hands over to it, also when it comes before the holder listens, and only to a listener of
// this user. The lock lives where only this user can create it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/local_socket.hpp"
#include "platform/private_dir.hpp"
#include "shell/single_instance.hpp"
#include "shell_fixture.hpp"

namespace zoravik::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "app.zoravik.test";

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    std::string pattern = (fs::temp_directory_path() / "zoravik-instance-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());  // mode 0700
    place_ = root_ / "state" / kIdentifier;
  }
  ~SingleInstanceTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  ClaimOutcome claim(const Handover& handover, std::chrono::milliseconds deadline = 30s) {
    return claim_instance({place_}, handover, deadline);
  }

  std::unique_ptr<SingleInstance> serve(ClaimOutcome outcome, std::vector<Handover>& received) {
    auto* won = std::get_if<InstanceClaim>(&outcome);
    EXPECT_NE(won, nullptr) << "the first launch did not get the claim";
    if (won == nullptr) return nullptr;
    auto served =
        SingleInstance::serve(std::move(*won), [&received](Handover h) { received.push_back(h); });
    EXPECT_TRUE(served) << served.error();
    return served ? std::move(*served) : nullptr;
  }

  platform::PrivateDir lock_dir() {
    auto dir = platform::PrivateDir::open_owned(place_, /*create=*/true);
    EXPECT_TRUE(dir) << dir.error();
    return std::move(*dir);
  }

  fs::path root_;
  fs::path place_;
};

TEST_F(SingleInstanceTest, FirstLaunchRunsAndEveryLaterOneHandsOverToIt) {
  std::vector<Handover> received;
  auto first = serve(claim({{"zoravik"}, "/"}), received);
  ASSERT_TRUE(first);
  const Handover second{{"zoravik", "--flag", "пример"}, "/tmp/some folder"};
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim(second)));
  ASSERT_TRUE(wait_until([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0].args, second.args);
  EXPECT_EQ(received[0].cwd, second.cwd);

  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim({{"again"}, "/"})));
  ASSERT_TRUE(wait_until([&] { return received.size() == 2; }));
  EXPECT_EQ(received[1].args, std::vector<std::string>{"again"});
  // The lock and the socket's folder are private to this user.
  struct stat info {};
  ASSERT_EQ(::stat(place_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // An instance that ends in order takes its socket and the socket's folder with it.
  std::ifstream lock_text(place_ / kLockFileName);
  std::string socket_folder;
  std::getline(lock_text, socket_folder);
  ASSERT_TRUE(fs::exists(fs::path(socket_folder) / kSocketName)) << socket_folder;
  first.reset();
  EXPECT_FALSE(fs::exists(socket_folder));
}

TEST_F(SingleInstanceTest, LaterLaunchWaitsForTheHolderToSayWhereItListens) {
  // Another launch holds the lock and has not listened yet.
  platform::PrivateDir dir = lock_dir();
  auto lock = platform::LockFile::open(dir, kLockFileName);
  ASSERT_TRUE(lock && lock->try_lock().value_or(false));

  std::optional<ClaimOutcome> later;
  std::atomic<bool> done = false;
  std::thread launch([&] {
    later = claim({{"later"}, "/"}, 60s);
    done = true;
  });
  EXPECT_FALSE(done.load());

  auto socket_dir = platform::PrivateDir::create_fresh(root_, "instance-");
  ASSERT_TRUE(socket_dir) << socket_dir.error();
  auto listener = platform::listen_local(*socket_dir, kSocketName);
  ASSERT_TRUE(listener) << listener.error();
  const std::string where = socket_dir->path().string() + "\n";
  std::vector<Handover> received;
  auto holder = SingleInstance::serve(
      InstanceClaim{std::move(dir), std::move(*lock), std::move(*socket_dir), std::move(*listener)},
      [&received](Handover h) { received.push_back(h); });
  ASSERT_TRUE(holder) << holder.error();
  // Written only now: the later launch neither listened in the holder's place nor gave up.
  auto announce = platform::LockFile::open(lock_dir(), kLockFileName);
  ASSERT_TRUE(announce && announce->write(where));
  ASSERT_TRUE(wait_until([&] { return received.size() == 1; }));
  launch.join();
  ASSERT_TRUE(later);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
  EXPECT_EQ(received[0].args, std::vector<std::string>{"later"});
}

TEST_F(SingleInstanceTest, TheSocketFolderOfAnEndedInstanceIsRemovedAndTheLockIsFreeAgain) {
  fs::path left;
  {
    auto first = claim({{"zoravik"}, "/"});
    ASSERT_TRUE(std::holds_alternative<InstanceClaim>(first));
    left = std::get<InstanceClaim>(first).socket_dir.path();
    EXPECT_TRUE(fs::exists(left / kSocketName));
  }  // ended without cleaning up, as a killed instance does
  std::vector<Handover> received;
  auto next = serve(claim({{"zoravik"}, "/"}), received);
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim({{"later"}, "/"})));
  ASSERT_TRUE(wait_until([&] { return received.size() == 1; }));
}

TEST_F(SingleInstanceTest, AHolderThatNeverAnswersLeavesTheLaunchUnguarded) {
  platform::PrivateDir dir = lock_dir();
  auto lock = platform::LockFile::open(dir, kLockFileName);
  ASSERT_TRUE(lock && lock->try_lock().value_or(false));
  auto silent = platform::PrivateDir::create_fresh(root_, "instance-");
  ASSERT_TRUE(silent);
  ASSERT_TRUE(lock->write(silent->path().string() + "\n"));
  auto later = claim({{"later"}, "/"}, 200ms);
  ASSERT_TRUE(std::holds_alternative<Unguarded>(later));
  EXPECT_TRUE(std::get<Unguarded>(later).reason.starts_with(
      "the running instance holds the lock but does not answer: cannot connect to "))
      << std::get<Unguarded>(later).reason;
}

TEST_F(SingleInstanceTest, AListenerOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  platform::PrivateDir dir = lock_dir();
  auto lock = platform::LockFile::open(dir, kLockFileName);
  ASSERT_TRUE(lock && lock->try_lock().value_or(false));
  auto folder = platform::PrivateDir::create_fresh(root_, "instance-");
  ASSERT_TRUE(folder);
  // Bound here, then listened on by a process of another user: the kernel records who listens.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder->entry_path(kSocketName).string();
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, SOMAXCONN) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(fd);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_TRUE(lock->write(folder->path().string() + "\n"));
  auto later = claim({{"secret"}, "/"}, 200ms);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(std::holds_alternative<Unguarded>(later));
  EXPECT_EQ(std::get<Unguarded>(later).reason,
            "the running instance holds the lock but does not answer: the listener belongs to "
            "another user");
}

TEST_F(SingleInstanceTest, NoPrivatePlaceMeansUnguardedAndSaysWhy) {
  const fs::path open = root_ / "open";
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  auto outcome = claim_instance({open / kIdentifier}, {{"zoravik"}, "/"}, 200ms);
  ASSERT_TRUE(std::holds_alternative<Unguarded>(outcome));
  EXPECT_EQ(std::get<Unguarded>(outcome).reason,
            "no private folder of this user for the lock: " + open.string() +
                " belongs to another user or is open to others' writes");
}

TEST(LockPlaces, StateFolderThenTheUserDatabaseHomeThenTheRuntimeFolder) {
  const auto home = platform::user_database_home();
  ASSERT_TRUE(home);
  struct Env {
    const char* name;
    std::optional<std::string> value;
  };
  struct Case {
    std::vector<Env> env;
    std::vector<fs::path> expected;
  };
  const fs::path db = *home / ".local/state" / kIdentifier;
  const std::vector<Case> cases{
      {{{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/r"}},
       {"/s/app.zoravik.test", db, "/r/app.zoravik.test"}},
      {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}, {"XDG_RUNTIME_DIR", std::nullopt}},
       {"/h/.local/state/app.zoravik.test", db}},
      {{{"XDG_STATE_HOME", std::nullopt}, {"HOME", home->string()}, {"XDG_RUNTIME_DIR", ""}}, {db}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& e : c.env) {
      const char* old = std::getenv(e.name);
      saved.emplace_back(e.name, old ? std::optional<std::string>(old) : std::nullopt);
      if (e.value) {
        ::setenv(e.name, e.value->c_str(), 1);
      } else {
        ::unsetenv(e.name);
      }
    }
    EXPECT_EQ(lock_places(kIdentifier), c.expected);
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
}

}  // namespace
}  // namespace zoravik::shell::testing
