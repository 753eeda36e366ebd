// The program raises its own limit on open descriptors; the children it starts keep the limit the
// program started with.
#include "platform/descriptors.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "platform/process.hpp"

namespace zoravik::platform {
namespace {

std::string child_descriptor_limit() {
  Command command;
  command.program = "sh";
  command.args = {"-c", "ulimit -n"};
  command.stdin_mode = Stdio::Null;
  auto run = run_captured(command);
  if (!run) return "not run: " + run.error();
  std::string out = run->stdout_bytes;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOneAndChildrenKeepTheFirst) {
  struct rlimit original {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_NE(original.rlim_max, RLIM_INFINITY);
  ASSERT_GT(original.rlim_max, 300u) << "the test needs a hard limit above 300";
  // A start with a soft limit below the hard one, as a desktop session gives.
  struct rlimit started = original;
  started.rlim_cur = 300;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);

  const auto raised = raise_descriptor_limit();
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(raised->soft, original.rlim_max);
  EXPECT_EQ(raised->hard, original.rlim_max);
  EXPECT_EQ(descriptor_limit(), original.rlim_max);
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);

  EXPECT_EQ(child_descriptor_limit(), "300");
  // A second raise changes nothing for the children: they keep the limit found first.
  ASSERT_TRUE(raise_descriptor_limit());
  EXPECT_EQ(child_descriptor_limit(), "300");

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

TEST(DescriptorLimit, OutOfResourcesIsTheProcessOrSystemRunningOutNotTheObject) {
  for (const int code : {EMFILE, ENFILE, ENOMEM}) {
    EXPECT_TRUE(is_out_of_resources(std::error_code(code, std::system_category()))) << code;
  }
  for (const int code : {ENOENT, EACCES, ENOTDIR, ELOOP, EIO}) {
    EXPECT_FALSE(is_out_of_resources(std::error_code(code, std::system_category()))) << code;
  }
}

}  // namespace
}  // namespace zoravik::platform
