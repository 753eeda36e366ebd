// The page bridge from a real page: the permission check before any handler, the shell's own
// rejection texts, replies from the program's dispatcher, and page events both ways.
#include <gtest/gtest.h>

#include <atomic>

#include "shell_fixture.hpp"

namespace zoravik::shell::testing {
namespace {

using json = nlohmann::json;

// json(command).dump() turns the command into a quoted, escaped script string; for example,
// invoke_expr("x") gives window.__ZORAVIK_IPC__.invoke("x", {}).
std::string invoke_expr(const std::string& command, const json& args = json::object()) {
  return "window.__ZORAVIK_IPC__.invoke(" + json(command).dump() + ", " + args.dump() + ")";
}

class BridgeTest : public ShellTest {};

// Settles the call from a coroutine on the run time rather than from the dispatcher itself. A
// value resolves as {"echo": value}, and an error rejects with the error's text.
boost::asio::awaitable<void> answer_later(std::shared_ptr<Invocation> call,
                                          Result<std::string> behavior) {
  if (behavior) {
    call->resolve(json{{"echo", *behavior}});
  } else {
    call->reject(behavior.error());
  }
  co_return;
}

TEST_F(BridgeTest, RefusedAndUnhandledCallsGetTheShellsTexts) {
  std::atomic<int> dispatched{0};
  // Returning false declines the call and leaves it to the shell. Returning true means the
  // dispatcher has taken it and settles it.
  start_core([&](std::shared_ptr<Invocation> call) {
    ++dispatched;
    if (call->command() != "check_update") return false;
    call->resolve(json{{"checked", true}});
    return true;
  });
  wait_for_bridge();

  struct Case {
    std::string command;
    bool ok;
    json value;
  };
  // The first three commands are refused by the permission check; the fourth passes it but finds
  // no handler.
  const Case cases[] = {
      // Window-changing commands are not granted to the page.
      {"plugin:window|set_size", false, "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:shell|execute", false, "Command plugin:shell|execute not allowed by ACL"},
      // A misspelled command is refused, not "not found".
      {"get_update_statu", false, "Command get_update_statu not allowed by ACL"},
      // Granted, but the dispatcher declines and the shell has no handler.
      {"get_update_status", false, "Command get_update_status not found"},
      {"check_update", true, json{{"checked", true}}},
  };
  // Only get_update_status and check_update pass the permission check, which gives the count of 2
  // checked after the loop.
  for (const auto& c : cases) {
    auto settled = await_js(main_page(), invoke_expr(c.command));
    ASSERT_TRUE(settled) << c.command;
    EXPECT_EQ(settled->ok, c.ok) << c.command;
    EXPECT_EQ(settled->value, c.value) << c.command;
  }
  // Refused calls never reach the dispatcher.
  EXPECT_EQ(dispatched.load(), 2);
}

TEST_F(BridgeTest, ReplyFromAWorkerThreadReachesThePage) {
  start_core([&](std::shared_ptr<Invocation> call) {
    if (call->command() != "set_close_behavior") return false;
    // When the argument is not a string, this Result carries the shell's invalid-args text, which
    // answer_later passes on as the rejection.
    auto behavior = call->string_arg("behavior");
    // The dispatcher returns before the reply exists, so this checks that a later resolve or
    // reject from the run time still reaches the waiting page promise.
    call->app()->runtime().spawn(answer_later(call, behavior));
    return true;
  });
  wait_for_bridge();

  auto echoed = await_js(main_page(), invoke_expr("set_close_behavior", {{"behavior", "close"}}));
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->ok);
  EXPECT_EQ(echoed->value, (json{{"echo", "close"}}));

  // The integer 3 fails string_arg, so the page's promise rejects with the text below.
  auto missing = await_js(main_page(), invoke_expr("set_close_behavior", {{"behavior", 3}}));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->value,
            "invalid args `behavior` for command `set_close_behavior`: invalid type: integer "
            "`3`, expected a string");
}

TEST_F(BridgeTest, PageEventReachesApplicationListener) {
  start_core();
  std::optional<json> received;
  int calls = 0;
  // Both listeners are registered before the bridge is up, and only the one named in the emit may
  // fire.
  core_->listen("app-ready", [&](const json& payload) {
    received = payload;
    ++calls;
  });
  core_->listen("other-event", [&](const json&) { ADD_FAILURE() << "wrong listener"; });
  wait_for_bridge();

  auto settled = await_js(
      main_page(), invoke_expr("plugin:event|emit", {{"event", "app-ready"}, {"payload", {1, 2}}}));
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->ok) << settled->value;
  // The invoke can settle before the listener runs, so the test keeps processing events until the
  // payload arrives.
  ASSERT_TRUE(wait_until([&] { return received.has_value(); }));
  EXPECT_EQ(*received, json({1, 2}));
  EXPECT_EQ(calls, 1);
}

TEST_F(BridgeTest, ApplicationEmitReachesPageListenerUntilUnlisten) {
  start_core();
  wait_for_bridge();
  // transformCallback registers the push function with the bridge. The listen call's promise
  // resolves to the event id, which is checked next to be a number.
  const std::string listen = R"JS(
    (() => {
      window.__events = [];
      const ipc = window.__ZORAVIK_IPC__;
      const handler = ipc.transformCallback(e => window.__events.push(e), false);
      return ipc.invoke('plugin:event|listen', {event: 'zoravik://update-available', handler});
    })())JS";
  auto listened = await_js(main_page(), listen);
  ASSERT_TRUE(listened);
  ASSERT_TRUE(listened->ok) << listened->value;
  ASSERT_TRUE(listened->value.is_number());
  // This id comes back in each delivered event and names the listener to remove later.
  const auto event_id = listened->value.get<std::uint32_t>();

  // From a worker thread, as the update check does.
  std::thread emitter([&] {
    EXPECT_TRUE(core_->emit("zoravik://update-available", json{{"available", true}}));
  });
  // The worker is joined before polling, so the emit has already been made from outside the
  // event-loop thread.
  emitter.join();
  json events;
  // Polls the page's array until it is not empty, because delivery into the page is asynchronous.
  ASSERT_TRUE(wait_until([&] {
    auto current = eval_json(main_page(), "window.__events");
    if (!current || current->empty()) return false;
    events = *current;
    return true;
  }));
  ASSERT_EQ(events.size(), 1u);
  // A delivered event carries the event name, the listener's id and the emitted payload.
  EXPECT_EQ(events[0], (json{{"event", "zoravik://update-available"},
                             {"id", event_id},
                             {"payload", {{"available", true}}}}));

  auto unlistened = await_js(
      main_page(), invoke_expr("plugin:event|unlisten",
                               {{"event", "zoravik://update-available"}, {"eventId", event_id}}));
  ASSERT_TRUE(unlistened);
  EXPECT_TRUE(unlistened->ok) << unlistened->value;
  // An event emitted by the page after that still reaches the app, and no page listener.
  bool app_saw = false;
  // This app listener is added after the page unlistens, to prove that the next emit really
  // happens.
  core_->listen("zoravik://update-available", [&](const json&) { app_saw = true; });
  auto emitted = await_js(
      main_page(), invoke_expr("plugin:event|emit", {{"event", "zoravik://update-available"}}));
  ASSERT_TRUE(emitted);
  ASSERT_TRUE(wait_until([&] { return app_saw; }));
  // The length stays at 1 even after the app has seen the new emit, so the page listener received
  // nothing.
  auto after = eval_json(main_page(), "window.__events.length");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 1);
}

TEST_F(BridgeTest, InvalidEventNameIsRejected) {
  start_core();
  wait_for_bridge();
  // The space and the exclamation mark fall outside the allowed characters named in the expected
  // text.
  auto settled = await_js(main_page(), invoke_expr("plugin:event|emit", {{"event", "bad event!"}}));
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->ok);
  EXPECT_EQ(settled->value,
            "invalid args `event` for command `plugin:event|emit`: Event name must include only "
            "alphanumeric characters, `-`, `/`, `:` and `_`.");
}

}  // namespace
}  // namespace zoravik::shell::testing

namespace zoravik::shell::testing {
namespace {

// The page's current address decides: a page shown under a given address, with the same
// window and bridge.
TEST_F(BridgeTest, RemotePagesPassOnlyFromLoopbackHttp) {
  // Echoes the command name for any command, so an allowed address resolves with
  // "set_close_behavior".
  start_core([](std::shared_ptr<Invocation> call) {
    call->resolve(call->command());
    return true;
  });
  struct Case {
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4310/index", true}, {"http://localhost:3000/settings?tab=1", true},
      {"https://127.0.0.1:4310/", false},    {"http://localhost.test/", false},
      {"http://192.168.1.10:4310/", false},
  };
  for (const auto& c : cases) {
    bool loaded = false;
    // The handler is connected before setHtml so the load signal is not missed. It is disconnected
    // each round so it never writes to the previous round's loaded flag.
    auto connection =
        QObject::connect(&main_page(), &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
    main_page().setHtml("<html><body>remote</body></html>",
                        QUrl(QString::fromStdString(c.address)));
    ASSERT_TRUE(wait_until([&] { return loaded; })) << c.address;
    QObject::disconnect(connection);
    // setHtml with a base address makes that address the page's URL, which the permission check
    // then goes by.
    ASSERT_EQ(main_page().url().toString().toStdString(), c.address);
    // Every load brings a new page, so the test waits for the bridge again before invoking.
    wait_for_bridge();
    auto settled = await_js(main_page(), invoke_expr("set_close_behavior", {{"behavior", "tray"}}));
    ASSERT_TRUE(settled) << c.address;
    EXPECT_EQ(settled->ok, c.allowed) << c.address;
    EXPECT_EQ(settled->value, c.allowed ? json("set_close_behavior")
                                        : json("Command set_close_behavior not allowed by ACL"))
        << c.address;
  }
}

}  // namespace
}  // namespace zoravik::shell::testing
