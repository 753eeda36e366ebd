// Single instance: of any number of launches only the lock holder listens; every other launch
// hands over to it, also when it comes before the holder listens, and only to a listener of
// this user; a handover counts once the holder has taken it, and an ending holder takes none.
// The lock lives where only this user can create it, however deep that is.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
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

#include "app_config/app_context.hpp"
#include "platform/local_socket.hpp"
#include "platform/private_dir.hpp"
#include "shell/single_instance.hpp"
#include "shell_fixture.hpp"

namespace zoravik::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "app.zoravik.test";
// Long enough that a lock of a launch coming meanwhile would have been handed over already.
constexpr auto kStillWaiting = 1s;

// Sets an environment variable for the scope; the old value comes back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A launch on a thread of its own, as another process would run it, while this thread runs
// the holder's event loop.
class Launch {
 public:
  Launch(std::vector<fs::path> places, Handover handover, std::chrono::milliseconds deadline,
         std::chrono::milliseconds starting_deadline = kStartingDeadline)
      : thread_([this, places = std::move(places), handover = std::move(handover), deadline,
                 starting_deadline] {
          outcome_ = claim_instance(places, handover, deadline, starting_deadline);
          done_ = true;
        }) {}
  ~Launch() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Runs the event loop until the launch has ended; its outcome.
  ClaimOutcome finish() {
    EXPECT_TRUE(wait_until([this] { return done(); }));
    thread_.join();
    return std::move(*outcome_);
  }

 private:
  std::optional<ClaimOutcome> outcome_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// Runs the event loop for `how_long`, whatever happens meanwhile.
void run_loop_for(std::chrono::milliseconds how_long) {
  (void)wait_until([] { return false; }, static_cast<int>(how_long.count()));
}

// Removes a tree of any depth, one folder at a time.
void remove_tree_at(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    if (dir != nullptr) {
      std::vector<std::string> entries;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") entries.push_back(entry_name);
      }
      for (const auto& entry : entries) {
        remove_tree_at(::dirfd(dir), entry);
        (void)::unlinkat(::dirfd(dir), entry.c_str(), 0);
      }
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Makes `depth` nested folders of long names under `base`, one at a time, as no single call
// could take a path this long; the deepest one.
fs::path make_deep_folder(const fs::path& base, int depth) {
  const std::string name(200, 'd');
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  fs::path path = base;
  for (int i = 0; i < depth && fd >= 0; ++i) {
    EXPECT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    path /= name;
  }
  EXPECT_GE(fd, 0);
  ::close(fd);
  return path;
}

// The names in a folder reached one name at a time from the root.
std::vector<std::string> entries_of(const fs::path& folder) {
  auto dir = platform::PrivateDir::open_owned(folder, /*create=*/false);
  EXPECT_TRUE(dir) << dir.error();
  if (!dir) return {};
  const std::string through = "/proc/self/fd/" + std::to_string(dir->descriptor());
  DIR* listing = ::opendir(through.c_str());
  EXPECT_NE(listing, nullptr);
  std::vector<std::string> names;
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    std::string pattern = (fs::temp_directory_path() / "zoravik-instance-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());  // mode 0700
    place_ = root_ / "state" / kIdentifier;
  }
  ~SingleInstanceTest() override { remove_tree_at(AT_FDCWD, root_.string()); }

  ClaimOutcome claim(const Handover& handover, std::chrono::milliseconds deadline = 30s) {
    return claim_instance({place_}, handover, deadline);
  }
  // A launch while this thread runs the holder's loop, which answers it.
  ClaimOutcome claim_answered(const Handover& handover, std::chrono::milliseconds deadline = 30s) {
    return Launch({place_}, handover, deadline).finish();
  }

  std::unique_ptr<SingleInstance> serve(ClaimOutcome outcome, std::vector<Handover>& received) {
    auto* won = std::get_if<InstanceClaim>(&outcome);
    EXPECT_NE(won, nullptr) << "the first launch did not get the claim";
    if (won == nullptr) return nullptr;
    auto served = SingleInstance::serve(std::move(*won), [&received](Handover h) {
      received.push_back(std::move(h));
      return true;
    });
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
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_answered(second)));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, second.args);
  EXPECT_EQ(received[0].cwd, second.cwd);

  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_answered({{"again"}, "/"})));
  ASSERT_EQ(received.size(), 2u);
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
      [&received](Handover h) {
        received.push_back(std::move(h));
        return true;
      });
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
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_answered({{"later"}, "/"})));
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(SingleInstanceTest, ALaunchCountsAsHandedOverOnlyOnceTheHolderHasTakenIt) {
  std::vector<Handover> received;
  auto first = serve(claim({{"zoravik"}, "/"}), received);
  ASSERT_TRUE(first);
  // The holder's loop does not turn (a stopped or busy program): the launch's message lies
  // unread, and the launch keeps waiting instead of ending.
  Launch later({place_}, {{"later"}, "/"}, 60s);
  std::this_thread::sleep_for(kStillWaiting);
  EXPECT_FALSE(later.done()) << "the launch ended before the holder took its handover";
  // Once the loop turns, the holder takes it and the launch ends as handed over.
  EXPECT_TRUE(std::holds_alternative<HandedOver>(later.finish()));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, std::vector<std::string>{"later"});
}

TEST_F(SingleInstanceTest, AHolderStillStartingIsWaitedForLongerThanARunningOne) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "starting");
    std::vector<Handover> received;
    auto first = serve(claim({{"zoravik"}, "/"}), received);
    ASSERT_TRUE(first);
    if (running) first->mark_running();
    // The holder's loop does not turn for longer than the handover deadline.
    Launch later({place_}, {{"later"}, "/"}, 300ms, 60s);
    std::this_thread::sleep_for(kStillWaiting);
    if (!running) {
      // Its set-up may still be running: the launch waits for it.
      EXPECT_FALSE(later.done());
      EXPECT_TRUE(std::holds_alternative<HandedOver>(later.finish()));
      continue;
    }
    // A running holder that does not answer: the launch gives up at its deadline.
    for (int i = 0; i < 1500 && !later.done(); ++i) std::this_thread::sleep_for(20ms);
    const auto outcome = later.finish();
    ASSERT_TRUE(std::holds_alternative<Unguarded>(outcome));
    EXPECT_EQ(std::get<Unguarded>(outcome).reason,
              "the running instance holds the lock but does not answer: the other end does not "
              "answer");
  }
}

TEST_F(SingleInstanceTest, AHolderThatTakesNothingKeepsTheLaunchTryingUntilTheLockIsFree) {
  // A holder that is ending refuses every handover, and releases the lock when it ends.
  auto won = claim({{"zoravik"}, "/"});
  ASSERT_TRUE(std::holds_alternative<InstanceClaim>(won));
  int refused = 0;
  auto holder = SingleInstance::serve(std::move(std::get<InstanceClaim>(won)), [&](Handover) {
    ++refused;
    return false;
  });
  ASSERT_TRUE(holder) << holder.error();
  Launch later({place_}, {{"later"}, "/"}, 60s);
  ASSERT_TRUE(wait_until([&] { return refused >= 2; }));
  EXPECT_FALSE(later.done());
  holder->reset();
  EXPECT_TRUE(std::holds_alternative<InstanceClaim>(later.finish()));
}

TEST_F(SingleInstanceTest, ALockAndSocketFolderDeeperThanAnyOnePathCallStillGuard) {
  struct Case {
    const char* what;
    bool deep_state;    // the lock's folder
    bool deep_runtime;  // the runtime folder, where the socket's folder is made
  };
  for (const Case& c : {Case{"a deep state folder, no runtime folder", true, false},
                        Case{"a deep runtime folder", false, true}}) {
    SCOPED_TRACE(c.what);
    const fs::path base = root_ / (c.deep_state ? "state" : "runtime");
    fs::create_directory(base);
    const fs::path deep = make_deep_folder(base, 22);
    ASSERT_GT(deep.string().size(), 4096u);
    place_ = (c.deep_state ? deep : root_ / "short") / kIdentifier;
    const ScopedEnv runtime("XDG_RUNTIME_DIR", c.deep_runtime
                                                   ? std::optional<std::string>(deep.string())
                                                   : std::nullopt);

    std::vector<Handover> received;
    auto first = serve(claim({{"zoravik"}, "/"}), received);
    ASSERT_TRUE(first);
    const auto later = claim_answered({{"later"}, "/"}, 30s);
    ASSERT_TRUE(std::holds_alternative<HandedOver>(later))
        << (std::holds_alternative<Unguarded>(later) ? std::get<Unguarded>(later).reason : "");
    ASSERT_EQ(received.size(), 1u);
    // The ordered end takes the socket's folder with it, however deep it lies.
    first.reset();
    const std::vector<std::string> left = entries_of(c.deep_state ? place_ : deep);
    EXPECT_EQ(left, c.deep_state ? std::vector<std::string>{std::string(kLockFileName)}
                                 : std::vector<std::string>{});
    remove_tree_at(AT_FDCWD, base.string());
  }
}

// The whole window shell: a launch made while the program runs its ordered exit is not handed
// over to it; it waits for the program to end and then runs itself.
TEST_F(SingleInstanceTest, ALaunchDuringTheOrderedExitRunsOnceTheProgramHasEnded) {
  auto context = config::build_app_context();
  ASSERT_TRUE(context) << context.error();
  auto won = claim({{"zoravik"}, "/"});
  ASSERT_TRUE(std::holds_alternative<InstanceClaim>(won));
  CoreOptions options{std::move(*context)};
  options.persistent_profile = false;
  int shown = 0;
  options.single_instance = [&shown](AppHandle&, std::vector<std::string>, std::string) {
    ++shown;
  };
  options.instance_claim = std::move(std::get<InstanceClaim>(won));
  auto core = ShellCore::create(std::move(options));
  ASSERT_TRUE(core);

  bool ready = false;
  bool exit_handled = false;
  bool ended_during_exit = true;
  std::optional<Launch> later;
  core->start([&](AppHandle&, RunEvent event) {
    if (event == RunEvent::Ready) ready = true;
    if (event != RunEvent::Exit) return;
    // The exit handling holds the loop here (as the sidecars' shutdown does) while a launch
    // comes.
    later.emplace(std::vector<fs::path>{place_}, Handover{{"during exit"}, "/"}, 60s);
    std::this_thread::sleep_for(kStillWaiting);
    ended_during_exit = later->done();
    exit_handled = true;
  });
  ASSERT_TRUE(wait_until([&] { return ready; }));
  core->exit(143);
  ASSERT_TRUE(wait_until([&] { return exit_handled; }));
  EXPECT_FALSE(ended_during_exit) << "the launch handed over to a program that was ending";
  // The process end, which releases the lock.
  core->finish();
  core.reset();
  const auto outcome = later->finish();
  EXPECT_TRUE(std::holds_alternative<InstanceClaim>(outcome));
  EXPECT_EQ(shown, 0);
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
