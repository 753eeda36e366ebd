#include "shell/termination_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

namespace zoravik::shell {
namespace {

constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP};
// Written by the destructor to end the watcher; no signal has this number.
constexpr unsigned char kStopWatching = 0;

// The write end of the self-pipe; the handler may only call async-signal-safe functions.
volatile sig_atomic_t g_write_fd = -1;

extern "C" void forward_signal(int signal) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (g_write_fd >= 0) (void)::write(g_write_fd, &byte, 1);
  errno = saved_errno;
}

}  // namespace

struct TerminationSignals::State {
  int fds[2] = {-1, -1};
  std::function<void(int)> on_signal;
  std::thread watcher;

  // Not the event loop: the loop may be blocked (a readiness wait in the set-up hook) exactly
  // when a signal must end the program.
  void watch() {
    while (true) {
      unsigned char byte = 0;
      const ssize_t count = ::read(fds[0], &byte, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0 || byte == kStopWatching) return;
      on_signal(byte);
    }
  }
};

TerminationSignals::TerminationSignals(std::function<void(int signal)> on_signal)
    : state_(std::make_unique<State>()) {
  state_->on_signal = std::move(on_signal);
  if (::pipe2(state_->fds, O_CLOEXEC) != 0) return;
  // The handler never blocks: a full pipe already holds a pending signal.
  ::fcntl(state_->fds[1], F_SETFL, O_NONBLOCK);
  // The watcher takes no signal itself, so a handler never interrupts it.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    state_->watcher = std::thread([state = state_.get()] { state->watch(); });
  } catch (const std::system_error&) {
    // No thread: the signals keep their default action and end the program at once.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!state_->watcher.joinable()) return;
  g_write_fd = state_->fds[1];
  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  for (const int signal : kSignals) ::signal(signal, SIG_DFL);
  g_write_fd = -1;
  if (state_->watcher.joinable()) {
    const unsigned char stop = kStopWatching;
    (void)::write(state_->fds[1], &stop, 1);
    state_->watcher.join();
  }
  for (const int fd : state_->fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace zoravik::shell
