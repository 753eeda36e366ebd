// The built-in search out of descriptors: the hits it could not look for would be missing without
// a word, so it fails with the system's text instead of answering fewer (or none).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/exhausted_descriptors.hpp"
#include "tools/builtin_search.hpp"
#include "tools_fs/fixture.hpp"

namespace zoravik::tools {
namespace {

using zoravik::testing::ExhaustedDescriptors;
using zoravik::testing::TempTree;

TEST(BuiltinSearchOutOfDescriptors, AnswersEveryHitOrTheSystemsErrorNeverFewer) {
  TempTree tree;
  tree.file("a.txt", "needle one\n");
  tree.file("sub/b.txt", "needle two\n");
  tree.file("sub/deeper/c.txt", "needle three\n");
  tree.file("sub/other/d.txt", "needle four\n");
  const std::vector<std::string> all = {"a.txt", "sub/b.txt", "sub/deeper/c.txt",
                                        "sub/other/d.txt"};
  const RE2 regex("needle");
  bool failed_once = false;
  bool found_once = false;
  for (std::size_t spare = 0; spare <= 24; ++spare) {
    SCOPED_TRACE("spare descriptors: " + std::to_string(spare));
    RipgrepResponse response{};
    {
      ExhaustedDescriptors exhausted(spare);
      ASSERT_TRUE(exhausted.in_force());
      response = fallback_search(tree.base(), regex, std::nullopt, 100);
    }
    if (response.ok) {
      found_once = true;
      ASSERT_TRUE(response.data.has_value());
      std::vector<std::string> paths;
      for (const auto& hit : *response.data) paths.push_back(hit.path);
      std::sort(paths.begin(), paths.end());
      EXPECT_EQ(paths, all);
    } else {
      failed_once = true;
      EXPECT_EQ(response.error, "Too many open files (os error 24)");
      EXPECT_FALSE(response.data.has_value());
      EXPECT_FALSE(response.engine.has_value());
    }
  }
  EXPECT_TRUE(failed_once);
  EXPECT_TRUE(found_once);
}

}  // namespace
}  // namespace zoravik::tools
