#pragma once
// One running instance per user: the first one listens on a local socket; a later launch hands
// its arguments and working folder over to it and ends.
#include <QLocalServer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zoravik::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // The socket name from the application identifier and the user.
  static std::string socket_name(const std::string& identifier);

  // True when a running instance took the handover (the caller then ends).
  static bool hand_over(const std::string& name, const Handover& handover);

  // Listens for later launches; on_handover runs on the loop thread. Nullptr when the name
  // cannot be listened on (the program then runs without the guard).
  static std::unique_ptr<SingleInstance> listen(const std::string& name,
                                                std::function<void(Handover)> on_handover);

 private:
  SingleInstance() = default;
  std::unique_ptr<QLocalServer> server_;
  std::function<void(Handover)> on_handover_;
};

// This process's arguments, as the system passed them.
std::vector<std::string> process_arguments();

}  // namespace zoravik::shell
