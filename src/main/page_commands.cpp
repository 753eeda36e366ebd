/*
 * Answers the page's three commands by name. invoke_handler binds the real update check and passes
 * each call to dispatch_page_command, which compares the command name with the three constants.
 * get_update_status and set_close_behavior are answered at once from application state.
 * check_update hands the shared call to a task on the runtime, which replies when the check
 * finishes. Status replies go through reply_with_status, which turns a serialisation error into a
 * rejection. set_close_behavior writes the shared state first and the file second.
 */
#include "main/page_commands.hpp"

#include <exception>

#include "logging/log.hpp"
#include "main/config_home.hpp"
#include "updater/updater.hpp"

namespace zoravik::app {
namespace {

constexpr auto kCalled = "set_close_behavior called with: '{}'";
constexpr auto kInvalid = "set_close_behavior: invalid value '{}', ignored";
constexpr auto kUpdated = "close behavior state updated to '{}'";
constexpr auto kPersisted = "close behavior persisted to disk";

constexpr std::string_view kBehaviorArg = "behavior";

// Replies with the status's JSON text (declaration key order); a writer failure becomes the
// error reply with the writer's message.
void reply_with_status(shell::Invocation& call, const updater::UpdateStatus& status) {
  // to_json may throw, so the text is built before any reply; exactly one of reject or resolve is
  // then sent.
  std::string text;
  try {
    text = updater::to_json(status);
  } catch (const std::exception& e) {
    call.reject(e.what());
    return;
  }
  call.resolve_json_text(std::move(text));
}

// The task owns the shared call, so the call stays alive across the suspension until the reply is
// sent.
rt::asio::awaitable<void> run_check_update(std::shared_ptr<shell::Invocation> call,
                                           UpdateCheck check) {
  const auto status = co_await check(call->app());
  reply_with_status(*call, status);
}

void handle_get_update_status(shell::Invocation& call) {
  const auto shared = call.app()->state().try_get<updater::SharedUpdateStatus>();
  // The builder in main manages this state. When it is missing, the call gets the shell's
  // missing-state error instead of a default status.
  if (!shared) {
    call.reject(call.missing_state_error());
    return;
  }
  reply_with_status(call, get_update_status(*shared));
}

void handle_set_close_behavior(shell::Invocation& call) {
  const auto value = call.string_arg(kBehaviorArg);
  if (!value) {
    call.reject(value.error());
    return;
  }
  const auto shared = call.app()->state().try_get<SharedCloseBehavior>();
  if (!shared) {
    call.reject(call.missing_state_error());
    return;
  }
  set_close_behavior(*value, *shared);
  call.resolve(nullptr);
}

}  // namespace

bool dispatch_page_command(std::shared_ptr<shell::Invocation> call, UpdateCheck check) {
  const std::string& name = call->command();
  if (name == kCheckUpdateCommand) {
    // With no check bound, the command is reported as not handled and nothing replies to it.
    if (!check) return false;
    auto& runtime = call->app()->runtime();
    runtime.spawn(run_check_update(std::move(call), std::move(check)));
    return true;
  }
  if (name == kGetUpdateStatusCommand) {
    handle_get_update_status(*call);
    return true;
  }
  if (name == kSetCloseBehaviorCommand) {
    handle_set_close_behavior(*call);
    return true;
  }
  return false;
}

bool invoke_handler(std::shared_ptr<shell::Invocation> call) {
  return dispatch_page_command(std::move(call), check_update);
}

rt::asio::awaitable<updater::UpdateStatus> check_update(std::shared_ptr<shell::AppHandle> app) {
  co_return co_await updater::check_for_update(std::move(app));
}

updater::UpdateStatus get_update_status(updater::SharedUpdateStatus& shared) {
  return shared.status.get().value_or(updater::UpdateStatus{});
}

void set_close_behavior(std::string_view value, SharedCloseBehavior& shared) {
  log::info(log::target::kApp, kCalled, value);
  // Validation comes first, so a rejected value changes neither the state nor the file.
  if (value != kCloseBehaviorTray && value != kCloseBehaviorClose) {
    log::warn(log::target::kApp, kInvalid, value);
    return;
  }
  // A poisoned lock keeps its value; the file is still written.
  shared.value.with([&](std::string& stored) {
    stored = value;
    log::info(log::target::kApp, kUpdated, value);
  });
  if (write_close_behavior(value)) log::info(log::target::kApp, kPersisted);
}

}  // namespace zoravik::app
