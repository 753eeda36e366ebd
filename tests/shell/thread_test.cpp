// The context thread: its stack size and name as asked, and a clear error when the system
// refuses the thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include "platform/thread.hpp"

namespace zoravik::platform {
namespace {

constexpr std::size_t kEightMiB = 8 * 1024 * 1024;

// The lambda runs on the new thread and writes stack and name through references; the join before
// the checks orders those writes ahead of the reads.
TEST(ThreadTest, RunsWithTheGivenStackAndName) {
  std::size_t stack = 0;
  std::string name;
  auto thread = Thread::spawn("zoravik-context", kEightMiB, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  ASSERT_TRUE(thread) << thread.error();
  thread->join();
  // At least, not equal: the system may round a requested stack size up, so the 8 MiB asked for is
  // only a floor.
  EXPECT_GE(stack, kEightMiB);
  EXPECT_EQ(name, "zoravik-context");
  EXPECT_FALSE(thread->joinable());
}

TEST(ThreadTest, LongNameIsCutToWhatTheSystemKeeps) {
  std::string name;
  auto thread = Thread::spawn("a-rather-long-thread-name", kEightMiB, [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  ASSERT_TRUE(thread) << thread.error();
  thread->join();
  // Linux keeps 15 bytes of a thread name plus its terminator, so the 25-character name comes back
  // as its first 15 characters, a-rather-long-t.
  EXPECT_EQ(name, "a-rather-long-t");
}

TEST(ThreadTest, RefusedStackSizeIsAnErrorWithTheSystemsMessage) {
  bool ran = false;
  // A 1-byte stack is below the system minimum, so spawning fails: the error carries the system's
  // text for errno 22 followed by the number, and the body never runs.
  auto thread = Thread::spawn("tiny", 1, [&] { ran = true; });
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error(), "Invalid argument (os error 22)");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zoravik::platform
