#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zoravik::rt {
namespace {

TEST(OneShot, CompletesOnSendAndOnDrop) {
  Runtime runtime(2, 1);
  {
    auto [sender, receiver] = oneshot_channel(runtime.executor());
    EXPECT_TRUE(sender.send());
    runtime.run_to_completion_here(receiver.wait());
  }
  {
    auto [sender, receiver] = oneshot_channel(runtime.executor());
    { auto dropped = std::move(sender); }
    runtime.run_to_completion_here(receiver.wait());
  }
  SUCCEED();
}

TEST(RunBlocking, ReturnsTheValueOrTheFailureText) {
  Runtime runtime(2, 2);
  auto ok =
      runtime.run_to_completion_here(run_blocking(runtime.blocking_pool(), [] { return 42; }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);
  auto failed = runtime.run_to_completion_here(
      run_blocking(runtime.blocking_pool(), []() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "boom");
}

}  // namespace
}  // namespace zoravik::rt

namespace zoravik::rt {
namespace {

TEST(RunBlocking, CapturesSurviveTheHandOffOnce) {
  Runtime runtime(2, 2);
  const std::string long_text(1000, 'x');
  auto result = runtime.run_to_completion_here(run_blocking(
      runtime.blocking_pool(), [text = long_text, path = std::filesystem::path("/a/b/c")] {
        return text.size() + path.string().size();
      }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 1006u);
  auto done = runtime.run_to_completion_here(run_blocking(runtime.blocking_pool(), [] {}));
  EXPECT_TRUE(done.has_value());
}

}  // namespace
}  // namespace zoravik::rt
