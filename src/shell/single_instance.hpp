#pragma once
// One running instance per user. A launch decides before the toolkit starts: it either takes the
// lock, in a folder that only this user can create, and listens on a socket in a private folder
// of its own making, whose path it leaves in the lock file; or it finds the lock held, reads that
// path, makes sure the listener is this user's, hands its arguments and working folder over and
// ends once the running instance has answered that it took them. An instance that is ending
// takes nothing: the launch then waits for it to end and runs itself. Only where no private
// place for the lock exists at all, or the holder does not answer in time, does a launch run
// unguarded.
#include <QLocalServer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/private_dir.hpp"
#include "support/expected.hpp"

namespace zoravik::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// How long a launch waits for the running instance, which holds the lock, to take its
// handover, or for an ending instance to release the lock. The running instance listens right
// after it takes the lock and answers at its event loop's next turn.
inline constexpr std::chrono::milliseconds kHandoverDeadline{10000};
// How long a launch waits for the answer of an instance that is still starting: its event loop
// turns only after the set-up, whose readiness waits for the two sidecars may take 120 s each.
inline constexpr std::chrono::milliseconds kStartingDeadline{300000};

// The launch that runs: the lock it holds and the socket it listens on.
struct InstanceClaim {
  platform::PrivateDir lock_dir;
  platform::LockFile lock;
  platform::PrivateDir socket_dir;
  platform::FileHandle listener;
};
// The launch handed over to the running instance.
struct HandedOver {};
// No private place for the lock, or a running instance that never answers: why.
struct Unguarded {
  std::string reason;
};
using ClaimOutcome = std::variant<InstanceClaim, HandedOver, Unguarded>;

// Where this user's lock may live, in order: the XDG state folder ($XDG_STATE_HOME, else
// $HOME/.local/state), the one under the home of the user database when it differs, then
// $XDG_RUNTIME_DIR; each with a folder named after `identifier`. Only absolute paths count.
std::vector<std::filesystem::path> lock_places(const std::string& identifier);

// The first lock place that is private to this user (made when missing) decides. Of any number
// of simultaneous launches exactly one gets the claim; the others hand `handover` over to it,
// and count as handed over only once it has answered that it took the handover.
// The socket lives in a fresh private folder in $XDG_RUNTIME_DIR when that is private, else in
// the lock's folder.
ClaimOutcome claim_instance(const std::vector<std::filesystem::path>& places,
                            const Handover& handover,
                            std::chrono::milliseconds deadline = kHandoverDeadline,
                            std::chrono::milliseconds starting_deadline = kStartingDeadline);

// The names of the lock file in its folder and of the socket in its own.
inline constexpr std::string_view kLockFileName = "instance.lock";
inline constexpr std::string_view kSocketName = "handover";

// The running instance's side, once the toolkit's application object exists.
class SingleInstance {
 public:
  // Takes the claim's socket onto the event loop: on_handover runs on the loop thread for each
  // later launch and says whether it took the handover; the launch learns that it was taken, or
  // sees its connection closed. A connection from another user is closed unread.
  static Result<std::unique_ptr<SingleInstance>> serve(InstanceClaim claim,
                                                       std::function<bool(Handover)> on_handover);
  // The instance has started: its event loop answers handovers from now on, so a launch waits
  // for its answer no longer than the handover deadline.
  void mark_running();
  // The instance is ending: stops listening, closes the connections not answered yet and
  // removes the socket and its folder. The lock stays held, so a launch from now on waits for
  // the lock and runs once this process has ended.
  void stop();
  // Stops, and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  explicit SingleInstance(InstanceClaim claim) : claim_(std::move(claim)) {}

  InstanceClaim claim_;  // the lock is held while this instance runs
  std::unique_ptr<QLocalServer> server_;
  std::function<bool(Handover)> on_handover_;
};

}  // namespace zoravik::shell
