/*
 * Implements the local socket calls over Unix-domain stream sockets named by paths in the private
 * folder, and the hangup watch. listen_local and connect_local build the same address through
 * address_of. The descriptor from connect_local stays non-blocking, so send_all waits in poll
 * whenever the kernel takes nothing, and receive_line reads with MSG_DONTWAIT against a single
 * deadline. HangupWatch owns a heap State whose watch() runs on its own thread, polling a
 * duplicate of the connection alongside an eventfd. The destructor writes the eventfd and joins
 * that thread, so on_hangup must not drop the watch that called it.
 */
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/local_socket.hpp"
#include "platform/platform.hpp"
#include "platform/posix_internal.hpp"
#include "platform/thread.hpp"

namespace zoravik::platform {
namespace {

using posix::failure;

// Launches that come while the running instance is still starting wait in this queue.
constexpr int kListenBacklog = SOMAXCONN;
// POLLRDHUP flags an orderly shutdown by the other end even while unread data remains; poll
// reports POLLHUP and POLLERR whether they are asked for or not, so all three count as a hangup.
constexpr short kHangupEvents = POLLRDHUP | POLLHUP | POLLERR;

constexpr std::string_view kListenFailed = "cannot listen on ";
constexpr std::string_view kConnectFailed = "cannot connect to ";
constexpr std::string_view kPeerFailed = "cannot tell who is at the other end: ";
constexpr std::string_view kSendFailed = "cannot send: ";
constexpr std::string_view kSendTimedOut = "the other end takes nothing";
constexpr std::string_view kNameTooLong = "the socket's name is too long";
constexpr std::string_view kReceiveFailed = "cannot receive: ";
constexpr std::string_view kClosedUnanswered = "the other end closed the connection unanswered";
constexpr std::string_view kNoReply = "the other end does not answer";
constexpr std::string_view kReplyTooLong = "the other end's answer is too long";
constexpr char kEndOfLine = '\n';
constexpr std::size_t kReceiveChunk = 256;

// The path must leave room for the terminating NUL in sun_path, hence the >= test; the zeroed
// address supplies that NUL after the copy. Too long a path fails before any socket is made.
Result<sockaddr_un> address_of(const PrivateDir& dir, std::string_view entry) {
  const std::string path = dir.entry_path(entry).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return unexpected(std::string(kNameTooLong));
  std::copy(path.begin(), path.end(), address.sun_path);
  return address;
}

}  // namespace

Result<FileHandle> listen_local(const PrivateDir& dir, std::string_view entry) {
  const std::string shown = path_text(dir.path() / entry);
  auto address = address_of(dir, entry);
  if (!address) return unexpected(std::move(address).error());
  FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return unexpected(failure(kListenFailed, shown, errno));
  // bind refuses a name already present in the folder, which makes that case an error; whichever
  // of the two calls fails leaves errno for the message.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return unexpected(failure(kListenFailed, shown, errno));
  }
  return fd;
}

Result<FileHandle> connect_local(const PrivateDir& dir, std::string_view entry) {
  const std::string shown = path_text(dir.path() / entry);
  auto address = address_of(dir, entry);
  if (!address) return unexpected(std::move(address).error());
  // Non-blocking: a full queue is an error at once (EAGAIN), never a wait.
  FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return unexpected(failure(kConnectFailed, shown, errno));
  int connected = 0;
  // A connect interrupted by a signal is tried again; any other failure, including EAGAIN for a
  // full queue, is returned at once with the path in its message.
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return unexpected(failure(kConnectFailed, shown, errno));
  return fd;
}

Result<unsigned> peer_user_id(int connection) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // SO_PEERCRED is Linux-specific; the kernel fills pid, uid and gid, and only the user id is
  // returned.
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return unexpected(failure(kPeerFailed, "", errno));
  }
  return static_cast<unsigned>(credentials.uid);
}

Result<unsigned> peer_user_id(const FileHandle& connection) {
  return peer_user_id(connection.get());
}

Status send_all(const FileHandle& connection, std::string_view bytes,
                std::chrono::milliseconds timeout) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent =
        ::send(connection.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return unexpected(failure(kSendFailed, "", errno));
    }
    // The timeout restarts at each wait, so it limits how long the other end may take nothing, not
    // the whole send; an interrupted poll loops back to send.
    pollfd waiting{connection.get(), POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return unexpected(std::string(kSendTimedOut));
    if (ready < 0 && errno != EINTR) return unexpected(failure(kSendFailed, "", errno));
  }
  return {};
}

Result<std::string> receive_line(const FileHandle& connection, std::size_t max_bytes,
                                 std::chrono::milliseconds timeout) {
  // One deadline covers the whole line, however many reads and waits it takes.
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  std::string line;
  std::array<char, kReceiveChunk> chunk{};
  while (true) {
    const ssize_t got = ::recv(connection.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (got > 0) {
      line.append(chunk.data(), static_cast<std::size_t>(got));
      // The search runs over everything gathered so far, and anything read past the end of line is
      // dropped by the resize: a read of "ok\nxy" returns "ok".
      if (const auto end = line.find(kEndOfLine); end != std::string::npos) {
        line.resize(end);
        return line;
      }
      // The length is checked only while no end of line has arrived, so the buffer may pass
      // max_bytes by part of one chunk before this error.
      if (line.size() > max_bytes) return unexpected(std::string(kReplyTooLong));
      continue;
    }
    // A zero read is an orderly close; a reset is reported the same way, since in both cases no
    // line will come.
    if (got == 0 || errno == ECONNRESET) return unexpected(std::string(kClosedUnanswered));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return unexpected(failure(kReceiveFailed, "", errno));
    }
    // Rounding up keeps a remainder under a millisecond from becoming a zero poll timeout: 0.4 ms
    // left waits 1 ms, and only a deadline already passed gives kNoReply.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return unexpected(std::string(kNoReply));
    pollfd waiting{connection.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    // A poll that reports data or times out just goes back to recv, which then reads or finds the
    // deadline passed on the next round.
    if (ready < 0 && errno != EINTR) return unexpected(failure(kReceiveFailed, "", errno));
  }
}

// Shared by the HangupWatch and its thread; it lives on the heap so the raw pointer the thread
// holds stays valid until the destructor has joined.
struct HangupWatch::State {
  FileHandle watched;
  FileHandle wake;  // an eventfd; written to stop the thread
  std::function<void()> on_hangup;
  std::atomic<bool> hung_up{false};
  std::thread thread;

  void watch() {
    // Only POLLRDHUP is asked for on the connection, so incoming data never wakes the loop.
    std::array<pollfd, 2> fds{pollfd{watched.get(), POLLRDHUP, 0}, pollfd{wake.get(), POLLIN, 0}};
    while (true) {
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      // The wake descriptor is checked first, so a stop and a hangup arriving together end the
      // thread without calling on_hangup.
      if (ready < 0 || fds[1].revents != 0) return;
      if ((fds[0].revents & kHangupEvents) != 0) {
        // The flag is set before the callback, so hung_up() already reports true inside on_hangup.
        hung_up = true;
        on_hangup();
        return;
      }
    }
  }
};

HangupWatch::HangupWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<HangupWatch>> HangupWatch::start(int fd, std::function<void()> on_hangup) {
  auto state = std::make_unique<State>();
  // F_DUPFD_CLOEXEC gives the watch a descriptor of its own, so the owner closing fd leaves the
  // connection open for poll.
  state->watched = FileHandle(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!state->watched.valid()) return unexpected(failure("cannot watch the connection", "", errno));
  // The eventfd starts at zero, so it stays unreadable until the destructor writes to it.
  state->wake = FileHandle(::eventfd(0, EFD_CLOEXEC));
  if (!state->wake.valid()) return unexpected(failure("cannot watch the connection", "", errno));
  state->on_hangup = std::move(on_hangup);
  // The watcher takes no signal itself.
  auto thread = start_thread_with_signals_blocked([raw = state.get()] { raw->watch(); });
  // On failure the State is freed here; no thread exists yet that could use it.
  if (!thread) return unexpected(std::move(thread).error());
  state->thread = std::move(*thread);
  return std::unique_ptr<HangupWatch>(new HangupWatch(std::move(state)));
}

HangupWatch::~HangupWatch() {
  const std::uint64_t one = 1;
  (void)::write(state_->wake.get(), &one, sizeof(one));
  if (state_->thread.joinable()) state_->thread.join();
}

bool HangupWatch::hung_up() const {
  if (state_->hung_up) return true;
  // Before the thread has seen a hangup, a zero-timeout poll answers at once from the connection's
  // current state.
  pollfd now{state_->watched.get(), POLLRDHUP, 0};
  return ::poll(&now, 1, 0) > 0 && (now.revents & kHangupEvents) != 0;
}

}  // namespace zoravik::platform
#endif
