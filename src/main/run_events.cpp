#include "main/run_events.hpp"

#include <optional>
#include <utility>

#include "node_sidecar/node_sidecar.hpp"
#include "runtime/oneshot.hpp"
#include "support/guarded.hpp"
#include "tools_server/tools_server.hpp"

namespace zoravik::app {

namespace {

// Takes the value out of a slot, leaving it empty; nothing when the lock is
// poisoned. The lock is released before the caller acts on the value.
template <class T>
std::optional<T> take(Guarded<std::optional<T>>& slot) {
  std::optional<T> taken;
  slot.with([&](std::optional<T>& value) {
    taken = std::move(value);
    value.reset();
  });
  return taken;
}

}  // namespace

void on_run_event(shell::AppHandle& app, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  if (auto slot = app.state().try_get<tools_server::ToolsServerShutdown>()) {
    if (auto sender = take(slot->sender)) (void)sender->send();
  }
  if (auto slot = app.state().try_get<node_sidecar::SidecarManagerSlot>()) {
    if (auto manager = take(slot->manager))
      app.runtime().run_to_completion_here(node_sidecar::shutdown_sidecars(*manager));
  }
}

}  // namespace zoravik::app
