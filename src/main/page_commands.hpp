#pragma once
// The page's own commands: check_update, get_update_status and set_close_behavior.
#include <functional>
#include <memory>
#include <string_view>

#include "main/shared_states.hpp"
#include "runtime/runtime.hpp"
#include "shell_api/shell_api.hpp"
#include "updater/update_status.hpp"

namespace zoravik::app {

inline constexpr std::string_view kCheckUpdateCommand = "check_update";
inline constexpr std::string_view kGetUpdateStatusCommand = "get_update_status";
inline constexpr std::string_view kSetCloseBehaviorCommand = "set_close_behavior";

// Runs one update check for the application and returns its status (never fails).
using UpdateCheck =
    std::function<rt::asio::awaitable<updater::UpdateStatus>(std::shared_ptr<shell::AppHandle>)>;

// The page-command dispatcher registered on the application builder: true when the call is one
// of the three commands (it is then answered, check_update from a detached task); false, with
// no reply, for any other name.
bool invoke_handler(std::shared_ptr<shell::Invocation> call);

// invoke_handler with the update check given; without one, check_update is not handled.
bool dispatch_page_command(std::shared_ptr<shell::Invocation> call, UpdateCheck check);

// One update check on demand (updater::check_for_update); its status, never a failure.
rt::asio::awaitable<updater::UpdateStatus> check_update(std::shared_ptr<shell::AppHandle> app);

// A copy of the shared status; a fresh initial status when its lock is poisoned.
updater::UpdateStatus get_update_status(updater::SharedUpdateStatus& shared);

// Accepts exactly "tray" or "close": stores it in the shared state and close_behavior.txt.
// Anything else is logged and ignored.
void set_close_behavior(std::string_view value, SharedCloseBehavior& shared);

}  // namespace zoravik::app
