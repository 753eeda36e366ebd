#pragma once
// Child processes. POSIX implementation in process_posix.cpp (fork and exec from one long-lived
// thread, pidfd or SIGCHLD-free waiting); a Windows one goes beside it.
//
// Every child dies with the program, however the program ends (a kill -9 included), and every
// child spawned through `spawn` is reaped as soon as it ends, whether or not its handle waits.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/captured_bytes.hpp"
#include "platform/confine.hpp"
#include "runtime/runtime.hpp"
#include "support/expected.hpp"

namespace zoravik::platform {

enum class Stdio { Inherit, Null, Capture };

struct Command {
  // A path, or a bare name that is looked up on PATH when the child is spawned.
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added on top of the whole inherited environment, in order (a later one wins).
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // The child is killed (SIGKILL) when its handle is dropped.
  bool kill_on_drop = false;
  // When set, the child runs in the confinement's working folder (working_dir is then ignored)
  // and under its rules, applied after the fork and before the exec.
  std::shared_ptr<const ChildConfinement> confinement;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // exit code, when it exited normally
  std::optional<int> signal;  // terminating signal otherwise
};

// Handle of a spawned child. Move-only; dropping it kills the child when kill_on_drop is on.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // SIGKILL; a child that already exited counts as killed.
  Status kill();
  // Waits for the exit without blocking a thread.
  rt::asio::awaitable<Result<ExitStatus>> wait();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  friend Result<Child> spawn(const Command& command, rt::asio::any_io_executor executor);
  std::unique_ptr<State> state_;
};

// Starts a child; the error is the system's text (for instance for a program not found).
// Stdio::Capture is refused here: captured output is read through run_captured.
Result<Child> spawn(const Command& command, rt::asio::any_io_executor executor);

struct CapturedRun {
  ExitStatus status;
  CapturedBytes stdout_bytes;
  CapturedBytes stderr_bytes;
};

// Lets another thread end a run_captured child early (a time-out). One control per run.
class RunControl {
 public:
  void kill();  // SIGKILL to the child if it is running; remembered if it has not started yet
  bool killed() const;

 private:
  friend Result<CapturedRun> run_captured(const Command&, std::shared_ptr<RunControl>);
  // The pid is only signalled while the child is unreaped, so it can never name a reused pid.
  bool attach(pid_t pid);  // returns whether a kill was asked for already
  void detach();
  mutable std::mutex mutex_;
  pid_t pid_ = 0;
  bool killed_ = false;
};

// Blocking: starts the child, collects standard output and standard error whole (both are
// always captured, whatever the command says; stdin follows the command), waits for the exit.
// After RunControl::kill the run ends once the child is gone, even when a grandchild still holds
// the pipes open. The error is the system's text when the child cannot start or its output
// cannot be read.
Result<CapturedRun> run_captured(const Command& command,
                                 std::shared_ptr<RunControl> control = nullptr);

}  // namespace zoravik::platform
