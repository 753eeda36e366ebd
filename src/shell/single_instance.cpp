/*
 * Both sides of the one-instance-per-user handover. On the launch side, claim_instance opens the
 * first usable lock place and loops: if it takes the lock, listen_as_holder makes a socket folder,
 * listens there and writes the announcement, with running still unset, into the lock file; if not,
 * hand_over reads that announcement, connects, checks the peer's user and sends one JSON line. On
 * the instance side, serve adopts the listening descriptor into a QLocalServer, reads each
 * newline-ended message, asks on_handover and answers "taken". mark_running rewrites the
 * announcement so that later launches use the shorter deadline, and stop removes the socket.
 */
#include "shell/single_instance.hpp"

#include <QLocalSocket>
#include <QPointer>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/log.hpp"
#include "platform/local_socket.hpp"
#include "platform/platform.hpp"

namespace zoravik::shell {
namespace {

namespace fs = std::filesystem;

// Pause between attempts in claim_instance while the lock is held but the handover failed.
constexpr auto kRetryInterval = std::chrono::milliseconds(20);
constexpr auto kSendTimeout = std::chrono::milliseconds(2000);
// Ends the handover message and each line of the announcement. The server treats a buffer ending
// in it as a complete message.
constexpr char kEndOfMessage = '\n';
// The running instance's answer once it has taken a handover (its window is shown).
constexpr std::string_view kTaken = "taken";
// The lock's second line once the instance's event loop answers handovers.
constexpr std::string_view kRunning = "running";
// Limit on the answer line read back; "taken" and its newline fit well within it.
constexpr std::size_t kMaxAnswerBytes = 64;
// A handover is a few arguments and a folder; anything longer is not one of ours.
constexpr qsizetype kMaxHandoverBytes = 1 << 20;
constexpr std::string_view kSocketFolderPrefix = "instance-";
constexpr const char* kStateHomeVar = "XDG_STATE_HOME";
constexpr const char* kHomeVar = "HOME";
constexpr const char* kRuntimeDirVar = "XDG_RUNTIME_DIR";
constexpr const char* kStateUnderHome = ".local/state";

constexpr auto kPlaceSkipped = "the single-instance lock cannot live in {}: {}";
constexpr std::string_view kNoPrivatePlace = "no private folder of this user for the lock";
constexpr std::string_view kNoAnswer = "the running instance holds the lock but does not answer";
constexpr std::string_view kNotOurs = "the listener belongs to another user";
constexpr std::string_view kNotReady = "the running instance has not said where it listens yet";
constexpr std::string_view kNotTaken = "the running instance did not take the handover";

// Compact dump (indent -1) keeps the JSON on one line, so the terminator is its only newline. The
// replace handler substitutes invalid UTF-8 in args or cwd instead of throwing.
std::string encode(const Handover& handover) {
  const nlohmann::json message{{"args", handover.args}, {"cwd", handover.cwd}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + kEndOfMessage;
}

// Parsing without exceptions yields a discarded value on bad input, which is not an object, so the
// result is nullopt. Missing or mistyped fields stay empty and non-string args are dropped. For
// example, {"args":["a",1]} gives args ["a"] and cwd "".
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

std::optional<fs::path> absolute_env_path(const char* name) {
  auto value = platform::env_var(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// What the lock's holder says, once it has written it whole: where it listens, and whether it
// has started.
struct Announcement {
  fs::path folder;
  bool running = false;
};

// A folder /r/f gives "/r/f\n" while starting and "/r/f\nrunning\n" once running.
std::string announcement_text(const fs::path& folder, bool running) {
  std::string text = platform::path_text(folder) + kEndOfMessage;
  if (running) text += std::string(kRunning) + kEndOfMessage;
  return text;
}

// The trailing-newline check rejects a file still being written. The first line must be non-empty,
// and the rest must be empty or exactly "running\n". So "/r/f\n" is not running, "/r/f\nrunning\n"
// is running, and "/r/f\nrun" is rejected.
std::optional<Announcement> announced(const std::string& text) {
  if (text.size() < 2 || text.back() != kEndOfMessage) return std::nullopt;
  const auto first_end = text.find(kEndOfMessage);
  if (first_end == 0) return std::nullopt;
  const std::string rest = text.substr(first_end + 1);
  if (!rest.empty() && rest != std::string(kRunning) + kEndOfMessage) return std::nullopt;
  return Announcement{fs::path(text.substr(0, first_end)), !rest.empty()};
}

// Hands over to the listener the lock's holder announced, and waits for it to say it has taken
// the handover: until `give_up`, or `starting_give_up` while the holder is still starting. A
// holder that is ending closes the connection unanswered.
Status hand_over(const platform::LockFile& lock, const std::string& message,
                 std::chrono::steady_clock::time_point give_up,
                 std::chrono::steady_clock::time_point starting_give_up) {
  auto text = lock.read();
  if (!text) return unexpected(text.error());
  const auto announcement = announced(*text);
  if (!announcement) return unexpected(std::string(kNotReady));
  // Without create, the announced folder must already exist; the holder made it.
  auto dir = platform::PrivateDir::open_owned(announcement->folder, /*create=*/false);
  if (!dir) return unexpected(dir.error());
  auto connection = platform::connect_local(*dir, kSocketName);
  if (!connection) return unexpected(connection.error());
  // Whoever else could listen there gets nothing of ours.
  auto peer = platform::peer_user_id(*connection);
  if (!peer) return unexpected(peer.error());
  if (*peer != platform::current_user_id()) return unexpected(std::string(kNotOurs));
  if (auto sent = platform::send_all(*connection, message, kSendTimeout); !sent) return sent;
  // Both time points share one origin in claim_instance. With 10 s and 300 s, a starting holder is
  // waited for up to 300 s from the launch's start, a running one only up to 10 s.
  const auto until = announcement->running ? give_up : std::max(give_up, starting_give_up);
  // Rounding up keeps a sub-millisecond remainder from becoming a zero wait; a time point already
  // passed gives zero.
  const auto left = std::max(
      std::chrono::milliseconds(0),
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  auto answer = platform::receive_line(*connection, kMaxAnswerBytes, left);
  if (!answer) return unexpected(answer.error());
  if (*answer != kTaken) return unexpected(std::string(kNotTaken));
  return {};
}

// The socket folder that the previous holder announced, when it is ours: the holder is gone.
void remove_left_socket(const platform::LockFile& lock) {
  // Best effort: any failure to read, parse or open leaves things as they are.
  auto text = lock.read();
  if (!text) return;
  const auto announcement = announced(*text);
  if (!announcement) return;
  auto dir = platform::PrivateDir::open_owned(announcement->folder, /*create=*/false);
  if (!dir) return;
  (void)dir->remove_entry(kSocketName);
  dir->remove_if_empty();
}

// The old socket is removed before a new folder is made. A private runtime folder is preferred,
// and the lock's folder is the fallback. Writing the announcement with running unset makes waiting
// launches use the starting deadline until mark_running.
Result<InstanceClaim> listen_as_holder(platform::PrivateDir lock_dir, platform::LockFile lock) {
  remove_left_socket(lock);
  std::optional<platform::PrivateDir> socket_dir;
  if (auto runtime = absolute_env_path(kRuntimeDirVar)) {
    if (auto fresh = platform::PrivateDir::create_fresh(*runtime, kSocketFolderPrefix)) {
      socket_dir = std::move(*fresh);
    }
  }
  if (!socket_dir) {
    auto fresh = platform::PrivateDir::create_fresh(lock_dir.path(), kSocketFolderPrefix);
    if (!fresh) return unexpected(fresh.error());
    socket_dir = std::move(*fresh);
  }
  auto listener = platform::listen_local(*socket_dir, kSocketName);
  if (!listener) {
    // The fresh folder is still empty here, so it goes away with the failed listener.
    socket_dir->remove_if_empty();
    return unexpected(listener.error());
  }
  if (auto written = lock.write(announcement_text(socket_dir->path(), /*running=*/false));
      !written) {
    return unexpected(written.error());
  }
  return InstanceClaim{std::move(lock_dir), std::move(lock), std::move(*socket_dir),
                       std::move(*listener)};
}

}  // namespace

// Places are deduplicated. For example, with HOME=/h, no XDG variables, and a user-database home
// of /h, the result is just ["/h/.local/state/<identifier>"].
std::vector<fs::path> lock_places(const std::string& identifier) {
  std::vector<fs::path> places;
  const auto add = [&](const fs::path& base) {
    const fs::path place = base / identifier;
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  };
  if (auto state = absolute_env_path(kStateHomeVar)) {
    add(*state);
  } else if (auto home = absolute_env_path(kHomeVar)) {
    add(*home / kStateUnderHome);
  }
  if (auto home = platform::user_database_home()) add(*home / kStateUnderHome);
  if (auto runtime = absolute_env_path(kRuntimeDirVar)) add(*runtime);
  return places;
}

ClaimOutcome claim_instance(const std::vector<fs::path>& places, const Handover& handover,
                            std::chrono::milliseconds deadline,
                            std::chrono::milliseconds starting_deadline) {
  std::optional<platform::PrivateDir> lock_dir;
  std::optional<platform::LockFile> lock;
  std::string skipped;
  // The first place where both the folder and the lock file open wins. Each failure is logged and
  // collected as "a; b" for the Unguarded reason.
  for (const auto& place : places) {
    auto dir = platform::PrivateDir::open_owned(place, /*create=*/true);
    auto file = dir ? platform::LockFile::open(*dir, kLockFileName)
                    : Result<platform::LockFile>(unexpected(dir.error()));
    if (file) {
      lock_dir = std::move(*dir);
      lock = std::move(*file);
      break;
    }
    log::warn(log::target::kApp, kPlaceSkipped, platform::path_text(place), file.error());
    skipped += (skipped.empty() ? "" : "; ") + file.error();
  }
  if (!lock) {
    // With no places at all, the reason is the bare message without a colon.
    return Unguarded{std::string(kNoPrivatePlace) + (skipped.empty() ? "" : ": " + skipped)};
  }

  const std::string message = encode(handover);
  // One instant anchors both deadlines, so all retries share one budget rather than restarting it.
  const auto now = std::chrono::steady_clock::now();
  const auto give_up = now + deadline;
  const auto starting_give_up = now + starting_deadline;
  std::string last_error;
  while (true) {
    auto held = lock->try_lock();
    if (!held) return Unguarded{held.error()};
    // True means this launch now holds the lock. The moved-from optionals are never touched again
    // because the function returns at once.
    if (*held) {
      auto claim = listen_as_holder(std::move(*lock_dir), std::move(*lock));
      if (!claim) return Unguarded{claim.error()};
      return std::move(*claim);
    }
    // The holder may not listen yet (it took the lock a moment ago), or it is ending and takes
    // no handover but releases the lock when it ends: try again until the deadline.
    auto sent = hand_over(*lock, message, give_up, starting_give_up);
    if (sent) return HandedOver{};
    last_error = sent.error();
    // Only give_up ends the loop. A wait for a starting holder may run past it inside hand_over,
    // and then a failure there ends the loop at this check.
    if (std::chrono::steady_clock::now() >= give_up) {
      return Unguarded{std::string(kNoAnswer) + ": " + last_error};
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::serve(
    InstanceClaim claim, std::function<bool(Handover)> on_handover) {
  // Read before the claim is moved into the instance.
  const int descriptor = claim.listener.get();
  std::unique_ptr<SingleInstance> instance(new SingleInstance(std::move(claim)));
  instance->on_handover_ = std::move(on_handover);
  instance->server_ = std::make_unique<QLocalServer>();
  // The descriptor is released from the claim only after listen succeeds, so on failure it stays
  // with the claim.
  if (!instance->server_->listen(descriptor)) {
    return unexpected(instance->server_->errorString().toStdString());
  }
  // The server owns the descriptor from here on.
  (void)instance->claim_.listener.release();

  // Raw pointers are enough: the connection lives on the server, which the instance owns and
  // destroys in stop.
  QLocalServer* server = instance->server_.get();
  SingleInstance* self = instance.get();
  QObject::connect(server, &QLocalServer::newConnection, [server, self] {
    // One signal may stand for several queued connections, so all of them are drained.
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      const auto peer = platform::peer_user_id(static_cast<int>(socket->socketDescriptor()));
      if (!peer || *peer != platform::current_user_id()) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      // Shared by the readyRead and disconnected handlers, which both feed the same message.
      auto buffer = std::make_shared<QByteArray>();
      // Can run twice, after a newline and again on disconnect. The empty check and clear make the
      // second call do nothing.
      auto finish = [self, socket, buffer] {
        if (buffer->isEmpty()) return;
        const auto handover = decode(*buffer);
        buffer->clear();
        // on_handover may run long enough for the socket to be deleted; the guard notices that.
        const QPointer<QLocalSocket> alive(socket);
        const bool taken = handover && self->on_handover_ && self->on_handover_(*handover);
        if (!alive) return;  // the instance stopped meanwhile
        if (!taken) {
          // The launch sees the connection closed and tries again.
          socket->abort();
          return;
        }
        socket->write(kTaken.data(), static_cast<qint64>(kTaken.size()));
        socket->write(&kEndOfMessage, 1);
        socket->disconnectFromServer();
      };
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, finish] {
        buffer->append(socket->readAll());
        // Over 1 MiB, the buffer is dropped and the connection cut, so that sender is never
        // answered.
        if (buffer->size() > kMaxHandoverBytes) {
          buffer->clear();
          socket->abort();
          return;
        }
        if (buffer->endsWith(kEndOfMessage)) finish();
      });
      // A message whose sender disconnects before a newline is still decoded here.
      QObject::connect(socket, &QLocalSocket::disconnected, socket, [socket, buffer, finish] {
        buffer->append(socket->readAll());
        finish();
        socket->deleteLater();
      });
    }
  });
  return instance;
}

void SingleInstance::mark_running() {
  // Without a server (serve failed), the announcement stays as it is.
  if (!server_) return;
  (void)claim_.lock.write(announcement_text(claim_.socket_dir.path(), /*running=*/true));
}

void SingleInstance::stop() {
  // The connections are the server's children: they close with it, so launches that wait for
  // an answer, or wait in the queue, see the connection closed unanswered.
  server_.reset();
  (void)claim_.socket_dir.remove_entry(kSocketName);
  // The folder goes only if nothing else is left in it.
  claim_.socket_dir.remove_if_empty();
}

SingleInstance::~SingleInstance() {
  stop();
}

}  // namespace zoravik::shell
