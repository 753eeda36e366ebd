#pragma once
#include <functional>
#include <memory>

namespace zoravik::shell {

// Turns SIGINT, SIGTERM and SIGHUP into a call on the event-loop thread, so that a Ctrl+C in a
// terminal or a session logout ends the program through its ordered exit (the sidecars are
// stopped) instead of leaving them running. Lives as long as the returned object.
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
