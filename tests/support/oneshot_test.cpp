/*
 * Tests the one-shot channel and run_blocking on a Runtime. Each case drives a coroutine to its
 * end on the calling thread through run_to_completion_here. The channel's wait ends either when
 * the sender sends or when the sender is destroyed. run_blocking gives back the job's value, or
 * the text of the exception it threw.
 */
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
    // Sending while the receiver still exists reports true, so the wait below ends.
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
  // The exception does not reach the test: the result holds no value and its error carries the
  // message "boom".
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
  // The lambda owns a 1000-character string and a path, moved across to the pool thread; 1000 plus
  // the 6 characters of "/a/b/c" gives the 1006 checked below.
  auto result = runtime.run_to_completion_here(run_blocking(
      runtime.blocking_pool(), [text = long_text, path = std::filesystem::path("/a/b/c")] {
        return text.size() + path.string().size();
      }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 1006u);
  // A job returning void still yields a result that reports success.
  auto done = runtime.run_to_completion_here(run_blocking(runtime.blocking_pool(), [] {}));
  EXPECT_TRUE(done.has_value());
}

// A nested error-or-value result with optional texts comes back whole: the shape of the
// update check's manifest fetch.
TEST(RunBlocking, NestedResultsComeBackWhole) {
  struct Record {
    std::string version;
    std::optional<std::string> url;
  };
  Runtime runtime(2, 2);
  auto outer = runtime.run_to_completion_here(run_blocking(runtime.blocking_pool(), [] {
    // Two layers: the outer result is run_blocking's success, and the inner one is the job's own
    // Result, each checked in turn.
    return Result<Record>(Record{"0.0.4", std::string("https://d.example/z.zip")});
  }));
  ASSERT_TRUE(outer.has_value());
  ASSERT_TRUE(outer->has_value());
  EXPECT_EQ((*outer)->version, "0.0.4");
  EXPECT_EQ((*outer)->url, "https://d.example/z.zip");
}

}  // namespace
}  // namespace zoravik::rt

namespace zoravik::rt {
namespace {

TEST(OneShot, SendReportsFalseOnceTheReceiverIsGone) {
  Runtime runtime(1, 1);
  auto [sender, receiver] = oneshot_channel(runtime.executor());
  { auto dropped = std::move(receiver); }
  EXPECT_FALSE(sender.send());
}

}  // namespace
}  // namespace zoravik::rt
