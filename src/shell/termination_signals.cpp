#include "shell/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <array>

namespace zoravik::shell {
namespace {

constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP};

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
  std::unique_ptr<QSocketNotifier> notifier;
  std::function<void(int)> on_signal;
};

TerminationSignals::TerminationSignals(std::function<void(int signal)> on_signal)
    : state_(std::make_unique<State>()) {
  state_->on_signal = std::move(on_signal);
  if (::pipe2(state_->fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_write_fd = state_->fds[1];
  state_->notifier = std::make_unique<QSocketNotifier>(state_->fds[0], QSocketNotifier::Read);
  QObject::connect(state_->notifier.get(), &QSocketNotifier::activated, [state = state_.get()] {
    unsigned char byte = 0;
    while (::read(state->fds[0], &byte, 1) == 1) state->on_signal(byte);
  });
  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  for (const int signal : kSignals) ::signal(signal, SIG_DFL);
  g_write_fd = -1;
  state_->notifier.reset();
  for (const int fd : state_->fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace zoravik::shell
