#pragma once
#include <functional>
#include <memory>

namespace zoravik::shell {

// Turns SIGINT, SIGTERM and SIGHUP into a call of on_signal on a watcher thread of its own, so
// that a Ctrl+C in a terminal or a session logout ends the program through its ordered exit (the
// sidecars are stopped) instead of leaving them running, even while the event loop is blocked.
// on_signal must be safe to call from any thread. Lives as long as the returned object.
class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void(int signal)> on_signal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zoravik::shell
