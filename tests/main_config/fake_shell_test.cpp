// The shared shell fakes behave as the tests that use them expect.
#include "fakes/fake_shell.hpp"

#include <gtest/gtest.h>

namespace zoravik::fakes {
namespace {

TEST(FakeShell, WindowRecordsCallsAndScriptedFailures) {
  auto app = std::make_shared<FakeAppHandle>();
  auto window = app->add_window("main", {800, 600});
  ASSERT_TRUE(window->show());
  EXPECT_TRUE(window->visible());
  // After a failure is scripted for "hide", the call returns that error text and the window stays
  // visible. The failed call still appears in the call log checked below.
  window->fail("hide", "no display");
  auto hidden = window->hide();
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "no display");
  EXPECT_TRUE(window->visible());
  ASSERT_TRUE(window->set_inner_size({1024, 700}));
  EXPECT_EQ(*window->inner_size(), (shell::PhysicalSize{1024, 700}));
  // The log keeps every call in order, including the failed hide and the inner_size getter, and
  // records set_inner_size as WIDTHxHEIGHT.
  EXPECT_EQ(window->calls().all(),
            (std::vector<std::string>{"show", "hide", "set_inner_size 1024x700", "inner_size"}));
  EXPECT_EQ(app->get_window("main"), window);
  EXPECT_EQ(app->get_window("other"), nullptr);
}

TEST(FakeShell, CloseRequestCanBePrevented) {
  FakeWindow window("main");
  // With no listener this returns false. It returns true only once a listener calls prevent_close
  // on the CloseRequested event.
  EXPECT_FALSE(window.fire_close_requested());
  window.on_window_event([](const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEventKind::CloseRequested) e.prevent_close();
  });
  EXPECT_TRUE(window.fire_close_requested());
}

TEST(FakeShell, InvocationReplyFromATaskOnTheRuntime) {
  auto app = std::make_shared<FakeAppHandle>();
  auto call = make_invocation(app, "greet", {{"name", "x"}});
  // The lambda is called at once with call, and spawn runs the awaitable it returns. wait_reply
  // blocks until that task resolves, and reply_count shows there was exactly one reply.
  app->runtime().spawn([](std::shared_ptr<FakeInvocation> c) -> boost::asio::awaitable<void> {
    c->resolve(nlohmann::json{{"hello", *c->string_arg("name")}});
    co_return;
  }(call));
  auto reply = call->wait_reply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->resolved);
  EXPECT_EQ(reply->value, (nlohmann::json{{"hello", "x"}}));
  EXPECT_EQ(call->reply_count(), 1u);
}

TEST(FakeShell, EmitReachesListeners) {
  auto app = std::make_shared<FakeAppHandle>();
  std::vector<nlohmann::json> seen;
  app->listen("ping", [&](const nlohmann::json& p) { seen.push_back(p); });
  // emit reaches listeners and is recorded in emitted(). deliver reaches only the listeners for
  // the matching name, so "other" is dropped and emitted() holds just the one emit.
  ASSERT_TRUE(app->emit("ping", 1));
  app->deliver("ping", 2);
  app->deliver("other", 3);
  EXPECT_EQ(seen, (std::vector<nlohmann::json>{1, 2}));
  ASSERT_EQ(app->emitted().size(), 1u);
}

}  // namespace
}  // namespace zoravik::fakes
