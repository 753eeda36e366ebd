#include "shell/single_instance.hpp"

#include <QLocalSocket>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/platform.hpp"

namespace zoravik::shell {
namespace {

// A running instance accepts at once, even while its event loop is busy: the handover waits in
// the socket until the loop reads it.
constexpr int kConnectTimeoutMs = 2000;
constexpr int kWriteTimeoutMs = 2000;
constexpr char kEndOfMessage = '\n';
constexpr auto kRetryInterval = std::chrono::milliseconds(20);
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kNoAnswer = "the running instance holds the lock but does not answer";

std::string encode(const Handover& handover) {
  const nlohmann::json message{{"args", handover.args}, {"cwd", handover.cwd}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + kEndOfMessage;
}

std::optional<Handover> decode(const QByteArray& bytes) {
  const auto message = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!message.is_object()) return std::nullopt;
  Handover handover;
  if (const auto args = message.find("args"); args != message.end() && args->is_array()) {
    for (const auto& arg : *args) {
      if (arg.is_string()) handover.args.push_back(arg.get<std::string>());
    }
  }
  if (const auto cwd = message.find("cwd"); cwd != message.end() && cwd->is_string()) {
    handover.cwd = cwd->get<std::string>();
  }
  return handover;
}

}  // namespace

std::string SingleInstance::lock_name(const std::string& identifier) {
  return identifier + std::string(kLockSuffix);
}

std::string SingleInstance::socket_name(const std::string& identifier) {
  return identifier + std::string(kSocketSuffix);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(
    platform::PrivateDir folder, const std::string& identifier, const Handover& handover,
    std::function<void(Handover)> on_handover, std::chrono::milliseconds deadline) {
  const std::string socket = socket_name(identifier);
  const std::string socket_path = platform::path_text(folder.entry_path(socket));
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (true) {
    auto lock = platform::FileLock::try_acquire(folder, lock_name(identifier));
    if (!lock) return unexpected(std::move(lock).error());
    if (*lock) {
      // Only the lock's holder listens, so a socket found now was left by an instance that
      // ended; a live instance's socket is never touched.
      if (auto removed = folder.remove_entry(socket); !removed) return unexpected(removed.error());
      std::unique_ptr<SingleInstance> instance(
          new SingleInstance(std::move(folder), std::move(**lock)));
      instance->on_handover_ = std::move(on_handover);
      if (auto listening = instance->listen(socket_path); !listening) {
        return unexpected(listening.error());
      }
      return instance;
    }
    // The holder may not listen yet (it took the lock a moment ago), or it is ending and
    // about to release the lock: try again until the deadline.
    if (hand_over(socket_path, handover)) return std::unique_ptr<SingleInstance>();
    if (std::chrono::steady_clock::now() >= give_up) return unexpected(std::string(kNoAnswer));
    std::this_thread::sleep_for(kRetryInterval);
  }
}

bool SingleInstance::hand_over(const std::string& socket_path, const Handover& handover) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socket_path));
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  const std::string message = encode(handover);
  socket.write(message.data(), static_cast<qint64>(message.size()));
  socket.waitForBytesWritten(kWriteTimeoutMs);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kWriteTimeoutMs);
  return true;
}

Status SingleInstance::listen(const std::string& socket_path) {
  server_ = std::make_unique<QLocalServer>();
  // The folder keeps others out; the socket is bound under its own name, so a name in use is
  // an error and never silently taken over.
  server_->setSocketOptions(QLocalServer::NoOptions);
  if (!server_->listen(QString::fromStdString(socket_path))) {
    return unexpected(server_->errorString().toStdString());
  }
  QLocalServer* server = server_.get();
  SingleInstance* self = this;
  QObject::connect(server, &QLocalServer::newConnection, [server, self] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      auto buffer = std::make_shared<QByteArray>();
      auto finish = [self, socket, buffer] {
        if (buffer->isEmpty()) return;
        const auto handover = decode(*buffer);
        buffer->clear();
        socket->disconnectFromServer();
        if (handover && self->on_handover_) self->on_handover_(*handover);
      };
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, finish] {
        buffer->append(socket->readAll());
        if (buffer->endsWith(kEndOfMessage)) finish();
      });
      QObject::connect(socket, &QLocalSocket::disconnected, socket, [socket, buffer, finish] {
        buffer->append(socket->readAll());
        finish();
        socket->deleteLater();
      });
    }
  });
  return {};
}

std::vector<std::string> process_arguments() {
  // Linux keeps the arguments of the running process, each ended by a zero byte.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)),
                        std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (const char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

}  // namespace zoravik::shell
