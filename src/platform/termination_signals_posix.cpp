#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_handle.hpp"
#include "platform/posix_internal.hpp"
#include "platform/termination_signals.hpp"
#include "platform/thread.hpp"

namespace zoravik::platform {
namespace {

constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP};
// Written by the destructor to end the watcher; no signal has this number.
constexpr unsigned char kStopWatching = 0;

constexpr std::string_view kCannotWatch = "cannot watch the termination signals";

// The write end of the self-pipe; -1 while no watch lives. The handler may only make
// async-signal-safe calls.
volatile sig_atomic_t g_write_fd = -1;
std::atomic<bool> g_watching{false};

extern "C" void forward_signal(int signal) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  const int fd = g_write_fd;
  if (fd >= 0) (void)::write(fd, &byte, 1);
  errno = saved_errno;
}

}  // namespace

struct TerminationSignalWatch::State {
  FileHandle read_end;
  FileHandle write_end;
  std::function<void(int)> on_signal;
  std::thread watcher;
  // The action each signal had before the watch, put back when it ends; nullopt where the
  // signal was ignored and left alone.
  std::array<std::optional<struct sigaction>, kSignals.size()> previous;

  void watch() {
    while (true) {
      unsigned char byte = 0;
      const ssize_t count = ::read(read_end.get(), &byte, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0 || byte == kStopWatching) return;
      on_signal(byte);
    }
  }
};

TerminationSignalWatch::TerminationSignalWatch(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

Result<std::unique_ptr<TerminationSignalWatch>> TerminationSignalWatch::start(
    std::function<void(int signal)> on_signal) {
  if (g_watching.exchange(true)) {
    return unexpected(std::string(kCannotWatch) + ": another watch is running");
  }
  auto state = std::make_unique<State>();
  state->on_signal = std::move(on_signal);
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_watching = false;
    return unexpected(posix::failure(kCannotWatch, "", errno));
  }
  state->read_end = FileHandle(fds[0]);
  state->write_end = FileHandle(fds[1]);
  // The handler never blocks: a full pipe already holds a pending signal.
  ::fcntl(state->write_end.get(), F_SETFL, O_NONBLOCK);
  // The watcher takes no signal itself, so a handler never interrupts it.
  auto watcher = start_thread_with_signals_blocked([raw = state.get()] { raw->watch(); });
  if (!watcher) {
    g_watching = false;
    return unexpected(std::string(kCannotWatch) + ": " + watcher.error());
  }
  state->watcher = std::move(*watcher);
  g_write_fd = state->write_end.get();

  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    // Whoever started us asked for this signal to be ignored; it is not ours to take back.
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    if (::sigaction(kSignals[i], &forward, nullptr) == 0) state->previous[i] = current;
  }
  return std::unique_ptr<TerminationSignalWatch>(new TerminationSignalWatch(std::move(state)));
}

TerminationSignalWatch::~TerminationSignalWatch() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (state_->previous[i]) ::sigaction(kSignals[i], &*state_->previous[i], nullptr);
  }
  g_write_fd = -1;
  const unsigned char stop = kStopWatching;
  (void)::write(state_->write_end.get(), &stop, 1);
  state_->watcher.join();
  g_watching = false;
}

}  // namespace zoravik::platform
#endif
