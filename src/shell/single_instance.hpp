#pragma once
// One running instance per user: the launch that takes the lock listens on a local socket; every
// later launch hands its arguments and working folder over to it and ends. Lock and socket live
// in a folder only this user can reach.
#include <QLocalServer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/private_dir.hpp"
#include "support/expected.hpp"

namespace zoravik::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// How long a launch waits for the running instance, which holds the lock, to accept its
// handover. The running instance listens right after it takes the lock.
inline constexpr std::chrono::milliseconds kHandoverDeadline{10000};

class SingleInstance {
 public:
  // Of any number of simultaneous launches exactly one gets the guard: it listens in `folder`,
  // and on_handover runs on the loop thread for each later launch. Every other launch hands
  // `handover` over to it and gets nullptr. An error when neither can be done (the running
  // instance does not accept within `deadline`, the lock or the socket fails).
  static Result<std::unique_ptr<SingleInstance>> claim(
      platform::PrivateDir folder, const std::string& identifier, const Handover& handover,
      std::function<void(Handover)> on_handover,
      std::chrono::milliseconds deadline = kHandoverDeadline);

  // The names of the lock and the socket in the folder.
  static std::string lock_name(const std::string& identifier);
  static std::string socket_name(const std::string& identifier);

  // True when a listener on the socket took the handover.
  static bool hand_over(const std::string& socket_path, const Handover& handover);

 private:
  SingleInstance(platform::PrivateDir folder, platform::FileLock lock)
      : folder_(std::move(folder)), lock_(std::move(lock)) {}
  Status listen(const std::string& socket_path);

  platform::PrivateDir folder_;  // the socket's path goes through it
  platform::FileLock lock_;      // held while this instance runs
  std::unique_ptr<QLocalServer> server_;
  std::function<void(Handover)> on_handover_;
};

// This process's arguments, as the system passed them.
std::vector<std::string> process_arguments();

}  // namespace zoravik::shell
