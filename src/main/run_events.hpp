#pragma once
// The event loop's run events: the ordered exit.
#include "shell_api/shell_api.hpp"

namespace zoravik::app {

// Acts on the exit event only: fires the tools service's shutdown sender (nobody waits for the
// service), then shuts both sidecars down and waits for that on this thread. Missing or empty
// slots, and poisoned slot locks, skip their step. Every other run event is ignored, so an exit
// is never prevented.
void on_run_event(shell::AppHandle& app, shell::RunEvent event);

}  // namespace zoravik::app
