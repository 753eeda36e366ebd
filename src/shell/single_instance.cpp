#include "shell/single_instance.hpp"

#include <QLocalSocket>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace zoravik::shell {
namespace {

// A running instance accepts at once, even while its event loop is busy: the handover waits in
// the socket until the loop reads it.
constexpr int kConnectTimeoutMs = 2000;
constexpr int kWriteTimeoutMs = 2000;
constexpr char kEndOfMessage = '\n';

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

std::string SingleInstance::socket_name(const std::string& identifier) {
  return identifier + "-" + std::to_string(::getuid());
}

bool SingleInstance::hand_over(const std::string& name, const Handover& handover) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(name));
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  const std::string message = encode(handover);
  socket.write(message.data(), static_cast<qint64>(message.size()));
  socket.waitForBytesWritten(kWriteTimeoutMs);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kWriteTimeoutMs);
  return true;
}

std::unique_ptr<SingleInstance> SingleInstance::listen(const std::string& name,
                                                       std::function<void(Handover)> on_handover) {
  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->on_handover_ = std::move(on_handover);
  instance->server_ = std::make_unique<QLocalServer>();
  instance->server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString qname = QString::fromStdString(name);
  if (!instance->server_->listen(qname)) {
    // Nobody answered on it (hand_over came first), so the socket file is a leftover.
    QLocalServer::removeServer(qname);
    if (!instance->server_->listen(qname)) return nullptr;
  }
  QLocalServer* server = instance->server_.get();
  SingleInstance* self = instance.get();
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
  return instance;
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
