#pragma once
// The signals that ask a program to end (SIGINT, SIGTERM and SIGHUP here), turned into calls on
// a thread of its own. POSIX implementation in termination_signals_posix.cpp.
#include <functional>
#include <memory>

#include "support/expected.hpp"

namespace zoravik::platform {

// While it lives, each termination signal calls on_signal(its number) on the watch's thread,
// through a self-pipe: the handler itself only writes a byte, so the program can end in order
// even while its event loop is blocked. A signal that is ignored when the watch starts stays
// ignored (a launch under nohup, a shell's background job). on_signal must be safe to call from
// any thread. One watch at a time; dropping it puts the previous actions back.
class TerminationSignalWatch {
 public:
  static Result<std::unique_ptr<TerminationSignalWatch>> start(
      std::function<void(int signal)> on_signal);
  ~TerminationSignalWatch();
  TerminationSignalWatch(const TerminationSignalWatch&) = delete;
  TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

  struct State;

 private:
  explicit TerminationSignalWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zoravik::platform
