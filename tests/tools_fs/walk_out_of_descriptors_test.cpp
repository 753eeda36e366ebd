// A glob walk that runs out of descriptors cannot list what lies beyond: it fails with the
// system's text rather than answer a shorter (or empty) list as if it were whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/exhausted_descriptors.hpp"
#include "tools/glob_scan.hpp"
#include "tools_fs/fixture.hpp"

namespace zoravik::tools {
namespace {

using zoravik::testing::ExhaustedDescriptors;
using zoravik::testing::TempTree;

constexpr const char* kOutOfDescriptors = "Too many open files (os error 24)";

TEST(GlobScanOutOfDescriptors, AnswersTheWholeListOrTheSystemsErrorNeverAShorterOne) {
  TempTree tree;
  tree.file("a.txt");
  tree.file("sub/b.txt");
  tree.file("sub/deeper/c.txt");
  tree.file("sub/other/d.txt");
  const std::vector<std::string> all = {"a.txt", "sub/b.txt", "sub/deeper/c.txt",
                                        "sub/other/d.txt"};
  bool failed_once = false;
  bool listed_once = false;
  // From no descriptor to spare up to enough for the whole walk: every step of it meets the
  // limit at some count.
  for (std::size_t spare = 0; spare <= 24; ++spare) {
    SCOPED_TRACE("spare descriptors: " + std::to_string(spare));
    GlobScanResponse response;
    {
      ExhaustedDescriptors exhausted(spare);
      ASSERT_TRUE(exhausted.in_force());
      response = handle_glob_scan(GlobScanRequest{tree.base().string(), "**/*.txt", 200});
    }
    if (response.ok) {
      listed_once = true;
      ASSERT_TRUE(response.data.has_value());
      std::vector<std::string> listed = *response.data;
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, all);
    } else {
      failed_once = true;
      EXPECT_EQ(response.error, kOutOfDescriptors);
      EXPECT_FALSE(response.data.has_value());
    }
  }
  EXPECT_TRUE(failed_once);
  EXPECT_TRUE(listed_once);
}

TEST(GlobScanOutOfDescriptors, ALiteralPatternAndTheRootItselfFailAlike) {
  TempTree tree;
  tree.file("a.txt");
  for (const char* pattern : {"a.txt", "", "*"}) {
    SCOPED_TRACE(pattern);
    GlobScanResponse response;
    {
      ExhaustedDescriptors exhausted(0);
      ASSERT_TRUE(exhausted.in_force());
      response = handle_glob_scan(GlobScanRequest{tree.base().string(), pattern, 200});
    }
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error, kOutOfDescriptors);
  }
}

}  // namespace
}  // namespace zoravik::tools
