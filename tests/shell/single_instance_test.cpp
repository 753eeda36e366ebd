// Single instance: of any number of launches only the lock holder listens; every other launch
// hands over to it, also when it comes before the holder listens, and nothing but the holder
// ever touches the socket.
#include <gtest/gtest.h>

#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/private_dir.hpp"
#include "shell/single_instance.hpp"
#include "shell_fixture.hpp"

namespace zoravik::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "app.zoravik.test";

// A private folder of this test, as a launch would find it.
class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    std::string pattern = (fs::temp_directory_path() / "zoravik-instance-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());  // mode 0700
  }
  ~SingleInstanceTest() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  platform::PrivateDir open() {
    auto dir = platform::PrivateDir::open(folder_);
    EXPECT_TRUE(dir) << dir.error();
    return std::move(*dir);
  }

  Result<std::unique_ptr<SingleInstance>> claim(const Handover& handover,
                                                std::function<void(Handover)> on_handover,
                                                std::chrono::milliseconds deadline = 30s) {
    return SingleInstance::claim(open(), kIdentifier, handover, std::move(on_handover), deadline);
  }

  fs::path socket_file() const { return folder_ / SingleInstance::socket_name(kIdentifier); }

  fs::path folder_;
};

TEST_F(SingleInstanceTest, FirstLaunchRunsAndEveryLaterOneHandsOverToIt) {
  std::vector<Handover> received;
  auto first = claim({{"zoravik"}, "/"}, [&](Handover h) { received.push_back(std::move(h)); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);

  const Handover second{{"zoravik", "--flag", "пример"}, "/tmp/some folder"};
  auto later = claim(second, [](Handover) { ADD_FAILURE() << "a later launch listened"; });
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(*later);
  ASSERT_TRUE(wait_until([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0].args, second.args);
  EXPECT_EQ(received[0].cwd, second.cwd);

  // The running instance's socket stays: a third launch reaches it as well.
  auto third =
      claim({{"again"}, "/"}, [](Handover) { ADD_FAILURE() << "a later launch listened"; });
  ASSERT_TRUE(third) << third.error();
  EXPECT_FALSE(*third);
  ASSERT_TRUE(wait_until([&] { return received.size() == 2; }));
  EXPECT_EQ(received[1].args, std::vector<std::string>{"again"});
}

TEST_F(SingleInstanceTest, LaterLaunchWaitsForTheLockHolderToListen) {
  // Another launch holds the lock and has not listened yet.
  const platform::PrivateDir dir = open();
  auto lock = platform::FileLock::try_acquire(dir, SingleInstance::lock_name(kIdentifier));
  ASSERT_TRUE(lock && *lock);

  std::atomic<bool> done = false;
  Result<std::unique_ptr<SingleInstance>> later = unexpected(std::string("not finished"));
  std::thread launch([&] {
    later = SingleInstance::claim(open(), kIdentifier, Handover{{"later"}, "/"}, {}, 60s);
    done = true;
  });

  // The later launch neither listened in the holder's place nor gave up: the holder's listener
  // gets its handover.
  QLocalServer holder;
  ASSERT_TRUE(holder.listen(QString::fromStdString(socket_file().string())));
  QByteArray message;
  ASSERT_TRUE(wait_until([&] {
    if (QLocalSocket* socket = holder.nextPendingConnection()) {
      socket->waitForReadyRead(kWaitMs);
      message = socket->readAll();
      socket->disconnectFromServer();
    }
    return !message.isEmpty();
  }));
  launch.join();
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(*later);
  EXPECT_TRUE(message.contains("later"));
}

TEST_F(SingleInstanceTest, SocketOfAnEndedInstanceIsReplaced) {
  // An instance that was killed leaves its bound socket behind, and nobody holds the lock.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_file().string();
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  std::vector<Handover> received;
  auto first = claim({{"zoravik"}, "/"}, [&](Handover h) { received.push_back(std::move(h)); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  auto later = claim({{"later"}, "/"}, {});
  ASSERT_TRUE(later && !*later);
  ASSERT_TRUE(wait_until([&] { return received.size() == 1; }));
}

TEST_F(SingleInstanceTest, HolderThatNeverAnswersIsAnErrorAndItsSocketIsLeftAlone) {
  const platform::PrivateDir dir = open();
  auto lock = platform::FileLock::try_acquire(dir, SingleInstance::lock_name(kIdentifier));
  ASSERT_TRUE(lock && *lock);
  // Whatever the holder keeps under the socket's name is its own.
  std::ofstream(socket_file()) << "holder";
  auto later = claim({{"later"}, "/"}, {}, 200ms);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "the running instance holds the lock but does not answer");
  EXPECT_TRUE(fs::is_regular_file(socket_file()));
}

TEST_F(SingleInstanceTest, LockIsFreeAgainOnceTheRunningInstanceEnds) {
  {
    auto first = claim({{"zoravik"}, "/"}, [](Handover) {});
    ASSERT_TRUE(first && *first);
  }
  std::vector<Handover> received;
  auto next = claim({{"zoravik"}, "/"}, [&](Handover h) { received.push_back(std::move(h)); });
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(*next);
}

}  // namespace
}  // namespace zoravik::shell::testing
