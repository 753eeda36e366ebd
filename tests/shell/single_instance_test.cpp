// The handover from a later launch to the running instance over the local socket.
#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>

#include <unistd.h>

#include "shell/single_instance.hpp"
#include "shell_fixture.hpp"

namespace zoravik::shell::testing {
namespace {

std::string unique_name(const std::string& what) {
  return "zoravik-test-" + what + "-" + std::to_string(::getpid());
}

TEST(SingleInstanceTest, NoRunningInstanceMeansNoHandover) {
  EXPECT_FALSE(SingleInstance::hand_over(unique_name("none"), Handover{{"zoravik"}, "/"}));
}

TEST(SingleInstanceTest, LaterLaunchHandsArgumentsAndFolderOver) {
  const std::string name = unique_name("running");
  std::optional<Handover> received;
  auto guard = SingleInstance::listen(name, [&](Handover h) { received = std::move(h); });
  ASSERT_TRUE(guard);

  const Handover sent{{"zoravik", "--flag", "пример"}, "/tmp/some folder"};
  ASSERT_TRUE(SingleInstance::hand_over(name, sent));
  ASSERT_TRUE(wait_until([&] { return received.has_value(); }));
  EXPECT_EQ(received->args, sent.args);
  EXPECT_EQ(received->cwd, sent.cwd);

  // A second handover works as well.
  received.reset();
  ASSERT_TRUE(SingleInstance::hand_over(name, Handover{{"again"}, "/"}));
  ASSERT_TRUE(wait_until([&] { return received.has_value(); }));
  EXPECT_EQ(received->args, std::vector<std::string>{"again"});
}

TEST(SingleInstanceTest, LeftoverSocketFileDoesNotBlockTheFirstInstance) {
  const std::string name = unique_name("stale");
  {
    auto first = SingleInstance::listen(name, [](Handover) {});
    ASSERT_TRUE(first);
  }
  // A crashed instance leaves its socket file; create one by hand.
  const QString path = QDir::tempPath() + "/" + QString::fromStdString(name);
  QFile leftover(path);
  ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
  leftover.close();
  auto second = SingleInstance::listen(name, [](Handover) {});
  EXPECT_TRUE(second);
}

TEST(SingleInstanceTest, SocketNameIsKeyedByIdentifierAndUser) {
  EXPECT_EQ(SingleInstance::socket_name("app.zoravik.desktop"),
            "app.zoravik.desktop-" + std::to_string(::getuid()));
}

}  // namespace
}  // namespace zoravik::shell::testing
