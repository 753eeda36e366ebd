/*
 * Sends one desktop notification with a blocking D-Bus method call on the session bus. The
 * arguments follow the freedesktop Notify signature. Failure to reach the bus and a failed or
 * mistyped reply both come back as the error text.
 */
#include "shell/notifications.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include <fmt/format.h>

namespace zoravik::shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Let the notification server choose how long the notification stays.
constexpr int kServerDefaultTimeout = -1;

}  // namespace

Result<std::uint32_t> notify_desktop(const std::string& title, const std::string& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return unexpected(fmt::format("no session bus: {}", bus.lastError().message().toStdString()));
  }
  QDBusInterface service(kService, kPath, kInterface, bus);
  // Notify arguments in order: application name, replaces-id 0 (a new notification), no icon,
  // summary, body, no actions, no hints, then the timeout.
  const QDBusReply<std::uint32_t> reply = service.call(
      QStringLiteral("Notify"),
      QString::fromUtf8(kNotificationAppName.data(),
                        static_cast<qsizetype>(kNotificationAppName.size())),
      std::uint32_t{0}, QString(), QString::fromStdString(title), QString::fromStdString(body),
      QStringList(), QVariantMap(), kServerDefaultTimeout);
  // isValid is false both for a bus error and for an answer that is not a uint32.
  if (!reply.isValid()) return unexpected(reply.error().message().toStdString());
  return reply.value();
}

}  // namespace zoravik::shell
