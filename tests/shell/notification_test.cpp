// A desktop notification reaches a real notification daemon (dunst) on a private session bus.
// CTest runs this case a second time inside such a bus (see CMakeLists.txt); elsewhere it skips.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <cstdlib>

#include "shell/notifications.hpp"
#include "shell_fixture.hpp"

namespace zoravik::shell::testing {
namespace {

TEST(NotificationTest, NotifyReturnsTheDaemonsId) {
  if (std::getenv("ZORAVIK_TEST_NOTIFICATION_DAEMON") == nullptr) {
    GTEST_SKIP() << "needs a notification daemon on a private bus";
  }
  auto bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  // The daemon starts beside this process; wait until it owns its name.
  ASSERT_TRUE(wait_until([&] {
    return bus.interface()->isServiceRegistered("org.freedesktop.Notifications").value();
  }));
  auto first = notify_desktop("Zoravik", "first");
  ASSERT_TRUE(first) << first.error();
  auto second = notify_desktop("Zoravik", "second");
  ASSERT_TRUE(second) << second.error();
  EXPECT_GT(*first, 0u);
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace zoravik::shell::testing
