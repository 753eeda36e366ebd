// The room read_file judges by, read from fixtures laid out as the kernel shows a system.
#include "platform/memory_room.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tools_fs/fixture.hpp"

namespace zoravik::platform {
namespace {

using zoravik::testing::TempTree;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A system with 8 GiB available, in the v1 memory group /app/worker (mounted at
// sys/fs/cgroup/memory) and the v2 group /svc/app (mounted at sys/fs/cgroup/unified).
class MemoryRoomFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("proc/meminfo",
              "MemTotal:       16777216 kB\nMemFree:         1000 kB\n"
              "MemAvailable:    8388608 kB\n");
    tree.file("proc/self/cgroup", "4:memory:/app/worker\n1:cpu:/\n0::/svc/app\n");
    tree.file("proc/self/mountinfo",
              "22 1 0:20 / /proc rw - proc proc rw\n"
              "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
              "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
              "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n");
    for (const char* folder :
         {"sys/fs/cgroup/memory", "sys/fs/cgroup/memory/app", "sys/fs/cgroup/memory/app/worker",
          "sys/fs/cgroup/unified", "sys/fs/cgroup/unified/svc", "sys/fs/cgroup/unified/svc/app"}) {
      tree.dir(folder);
    }
  }
  std::uint64_t room() const {
    const auto measured = memory_room_bytes_under(tree.base());
    EXPECT_TRUE(measured) << measured.error().message();
    return measured ? *measured : 0;
  }
  void v1(const std::string& folder, std::uint64_t limit, std::uint64_t usage,
          std::uint64_t inactive_cache) const {
    const std::string at = "sys/fs/cgroup/memory/" + folder;
    tree.file(at + "/memory.limit_in_bytes", std::to_string(limit) + "\n");
    tree.file(at + "/memory.usage_in_bytes", std::to_string(usage) + "\n");
    tree.file(at + "/memory.stat", "cache 1\ninactive_file 1\ntotal_inactive_file " +
                                       std::to_string(inactive_cache) + "\n");
  }
  void v2(const std::string& folder, const std::string& max, std::uint64_t current,
          std::uint64_t inactive_cache) const {
    const std::string at = "sys/fs/cgroup/unified/" + folder;
    tree.file(at + "/memory.max", max + "\n");
    tree.file(at + "/memory.current", std::to_string(current) + "\n");
    tree.file(at + "/memory.stat", "anon 5\nfile 9\nactive_file 3\ninactive_file " +
                                       std::to_string(inactive_cache) + "\n");
  }

  TempTree tree;
};

TEST_F(MemoryRoomFixture, WithoutGroupLimitsTheKernelsAvailableMemoryDecides) {
  EXPECT_EQ(room(), 8192 * kMiB);
  v1("app/worker", std::uint64_t{9223372036854771712}, 100 * kMiB, 0);  // v1's "no limit"
  v2("svc/app", "max", 100 * kMiB, 0);
  EXPECT_EQ(room(), 8192 * kMiB);
}

TEST_F(MemoryRoomFixture, TheTightestGroupOnTheWayUpDecides) {
  // v1: the group itself is loose, its parent tight; reclaimable cache does not count as used.
  v1("app/worker", 4096 * kMiB, 100 * kMiB, 0);
  v1("app", 700 * kMiB, 500 * kMiB, 50 * kMiB);
  EXPECT_EQ(room(), 250 * kMiB);
  // v2 tighter still, in the process's own group.
  v2("svc/app", std::to_string(300 * kMiB), 200 * kMiB, 10 * kMiB);
  EXPECT_EQ(room(), 110 * kMiB);
  // A group over its limit leaves nothing.
  v2("svc", std::to_string(100 * kMiB), 150 * kMiB, 0);
  EXPECT_EQ(room(), 0u);
}

TEST_F(MemoryRoomFixture, AGroupInsideAContainerIsFoundUnderItsMountRoot) {
  // The hierarchy is mounted from /app onwards (a container's view): the group /app/worker lies
  // in the mount's folder "worker".
  tree.file("proc/self/mountinfo",
            "35 31 0:32 /app /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
  tree.file("sys/fs/cgroup/memory/worker/memory.limit_in_bytes", std::to_string(64 * kMiB));
  tree.file("sys/fs/cgroup/memory/worker/memory.usage_in_bytes", std::to_string(16 * kMiB));
  EXPECT_EQ(room(), 48 * kMiB);
}

TEST_F(MemoryRoomFixture, ALimitWhoseUseCannotBeReadLeavesNoRoom) {
  tree.file("sys/fs/cgroup/unified/svc/app/memory.max", std::to_string(300 * kMiB));
  EXPECT_EQ(room(), 0u);
}

TEST_F(MemoryRoomFixture, WithoutTheKernelsFiguresTheRoomIsUnknown) {
  std::filesystem::remove(tree / "proc/meminfo");
  EXPECT_FALSE(memory_room_bytes_under(tree.base()));
}

TEST(MemoryRoom, ThisProcessHasSomeRoom) {
  const auto measured = memory_room_bytes();
  ASSERT_TRUE(measured) << measured.error().message();
  EXPECT_GT(*measured, 0u);
}

}  // namespace
}  // namespace zoravik::platform
