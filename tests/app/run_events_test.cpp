/*
 * Checks how on_run_event reacts to the shell's run events when the application state holds a
 * tools-service shutdown slot and a sidecar slot. The fixture builds both slots by hand. The tools
 * slot holds the sender of a one-shot channel; its receiver waits in a separate one-worker run
 * time and sets fired. The sidecar slot holds a manager with two real sleep processes. Only Exit
 * should act: it fires the sender before the sidecars are stopped and empties each slot, while
 * missing, empty or poisoned slots are passed over.
 */
#include "main/run_events.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/fake_shell.hpp"
#include "logging/log.hpp"
#include "node_sidecar/node_sidecar.hpp"
#include "platform/process.hpp"
#include "runtime/oneshot.hpp"
#include "test_support.hpp"
#include "tools_server/tools_server.hpp"

namespace zoravik::app {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAppHandle;
using node_sidecar::SidecarManager;
using node_sidecar::SidecarManagerSlot;
using testing::eventually;
using tools_server::ToolsServerShutdown;
const auto alive = testing::process_alive;

// Starts a long-lived child (sleep 60) whose pid the tests can probe. A spawn failure throws, so
// the test fails during set-up.
platform::Child sleeper(rt::Runtime& runtime) {
  platform::Command command;
  command.program = "sleep";
  command.args = {"60"};
  command.kill_on_drop = true;
  auto child = platform::spawn(command, runtime.executor());
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

class RunEventsTest : public ::testing::Test {
 protected:
  // Set by the waiter coroutine once the tools sender fires, and read from the test thread, hence
  // atomic. It is declared before waiter_runtime, so it outlives the coroutine that writes it.
  std::atomic<bool> fired{false};
  // One worker, so the test can hold the run time and see what happens before it runs.
  // Declared first so it outlives the app's states: the tools slot's sender belongs to it.
  rt::Runtime waiter_runtime{1, 1};
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>(1, 2);

  // The coroutine lambda has no captures and takes the receiver and flag as parameters. Parameters
  // are kept in the coroutine frame, whereas captures would die with the temporary lambda object.
  std::shared_ptr<ToolsServerShutdown> add_tools_slot() {
    auto [sender, receiver] = rt::oneshot_channel(waiter_runtime.executor());
    waiter_runtime.spawn(
        [](rt::OneShotReceiver r, std::atomic<bool>& flag) -> rt::asio::awaitable<void> {
          co_await r.wait();
          flag = true;
        }(std::move(receiver), fired));
    auto slot = std::make_shared<ToolsServerShutdown>();
    slot->sender.with([&](auto& s) { s.emplace(std::move(sender)); });
    app->state().manage(slot);
    return slot;
  }
  // Both pids are read before the manager is moved into the slot; afterwards the children are
  // reachable only through the slot's with().
  std::pair<pid_t, pid_t> add_sidecar_slot() {
    SidecarManager manager;
    manager.node_child.emplace(sleeper(app->runtime()));
    manager.ai_child.emplace(sleeper(app->runtime()));
    const std::pair<pid_t, pid_t> pids{manager.node_child->pid(), manager.ai_child->pid()};
    auto slot = std::make_shared<SidecarManagerSlot>();
    slot->manager.with([&](auto& m) { m.emplace(std::move(manager)); });
    app->state().manage(slot);
    return pids;
  }
};

TEST_F(RunEventsTest, ExitFiresTheToolsSenderBeforeTheSidecarsAreShutDown) {
  auto tools = add_tools_slot();
  const auto [node_pid, ai_pid] = add_sidecar_slot();

  // Hold the only worker: the sidecar shutdown cannot make progress until it is released.
  std::promise<void> release;
  auto gate = release.get_future().share();
  rt::asio::post(app->runtime().io(), [gate] { gate.wait(); });

  // on_run_event runs on its own thread because, with the worker held, it cannot finish the
  // sidecar shutdown. Meanwhile the test thread watches for fired.
  std::thread exit([&] { on_run_event(*app, shell::RunEvent::Exit); });
  const bool fired_while_held = eventually([&] { return fired.load(); });
  // Taken while the worker is still held. If both sidecars are alive at the moment fired is seen,
  // the sender fired first.
  const bool sidecars_running = alive(node_pid) && alive(ai_pid);
  release.set_value();
  exit.join();
  EXPECT_TRUE(fired_while_held) << "the tools service was not told to stop first";
  EXPECT_TRUE(sidecars_running) << "sidecars stopped before the tools service";

  // Once released, the exit completes: both children are gone, and both slots are emptied but not
  // removed from the state.
  EXPECT_FALSE(alive(node_pid));
  EXPECT_FALSE(alive(ai_pid));
  EXPECT_FALSE(tools->sender.with_result([](auto& s) { return s.has_value(); }).value());
  auto sidecars = app->state().try_get<SidecarManagerSlot>();
  EXPECT_FALSE(sidecars->manager.with_result([](auto& m) { return m.has_value(); }).value());
}

// Ready and ExitRequested must change nothing; only Exit stops anything.
TEST_F(RunEventsTest, OtherRunEventsLeaveEverythingRunning) {
  auto tools = add_tools_slot();
  const auto [node_pid, ai_pid] = add_sidecar_slot();
  on_run_event(*app, shell::RunEvent::Ready);
  on_run_event(*app, shell::RunEvent::ExitRequested);
  EXPECT_TRUE(tools->sender.with_result([](auto& s) { return s.has_value(); }).value());
  EXPECT_TRUE(alive(node_pid));
  EXPECT_TRUE(alive(ai_pid));
  EXPECT_FALSE(fired.load());
}

// Exit with no slots at all must not fail. With only the tools slot present, it still fires the
// sender.
TEST_F(RunEventsTest, MissingSlotsAreSkipped) {
  on_run_event(*app, shell::RunEvent::Exit);
  auto tools = add_tools_slot();
  on_run_event(*app, shell::RunEvent::Exit);  // no sidecar slot
  EXPECT_TRUE(eventually([&] { return fired.load(); }));
}

TEST_F(RunEventsTest, EmptySlotsAreSkippedAndASecondExitDoesNothing) {
  auto tools = add_tools_slot();
  const auto [node_pid, ai_pid] = add_sidecar_slot();
  auto sidecars = app->state().try_get<SidecarManagerSlot>();
  on_run_event(*app, shell::RunEvent::Exit);
  ASSERT_TRUE(eventually([&] { return fired.load(); }));
  ASSERT_FALSE(alive(node_pid));
  ASSERT_FALSE(alive(ai_pid));

  // Both slots are still there, and empty: the second exit finds nothing to stop.
  log::Capture capture;
  // The capture must stay empty on the second Exit, because already emptied slots produce no log
  // line. The same slot objects stay in the state.
  on_run_event(*app, shell::RunEvent::Exit);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(app->state().try_get<ToolsServerShutdown>(), tools);
  EXPECT_EQ(app->state().try_get<SidecarManagerSlot>(), sidecars);
  EXPECT_FALSE(tools->sender.with_result([](auto& s) { return s.has_value(); }).value());
  EXPECT_FALSE(sidecars->manager.with_result([](auto& m) { return m.has_value(); }).value());
}

// After a callback throws inside with(), Exit neither fires the sender nor stops the node sidecar.
TEST_F(RunEventsTest, PoisonedSlotsAreSkipped) {
  auto tools = add_tools_slot();
  const auto [node_pid, ai_pid] = add_sidecar_slot();
  auto sidecars = app->state().try_get<SidecarManagerSlot>();
  EXPECT_ANY_THROW(tools->sender.with([](auto&) { throw std::runtime_error("poison"); }));
  EXPECT_ANY_THROW(sidecars->manager.with([](auto&) { throw std::runtime_error("poison"); }));
  on_run_event(*app, shell::RunEvent::Exit);
  EXPECT_FALSE(fired.load());
  EXPECT_TRUE(alive(node_pid));
}

}  // namespace
}  // namespace zoravik::app
