#include "updater/release_manifest.hpp"

#include <gtest/gtest.h>

namespace zoravik::updater {
namespace {

TEST(ReleaseManifest, ReadsAcceptedForms) {
  struct Case {
    std::string_view body;
    ReleaseManifest expected;
  };
  const Case cases[] = {
      {R"({"version":"0.0.4"})", {"0.0.4", {}, {}, {}, {}, {}}},
      {R"({"version":"0.0.4","releasedAt":"2026-01-01","downloadUrl":"https://d/x.msi",)"
       R"("portableUrl":"https://d/x.zip","releaseNotes":"n","minOsVersion":"10"})",
       {"0.0.4", "2026-01-01", "https://d/x.msi", "https://d/x.zip", "n", "10"}},
      // unknown keys of any kind are skipped, and may repeat; case counts
      {R"({"extra":{"a":[1,2,{"b":null}]},"version":"1.0.0","extra":true,"Version":5})",
       {"1.0.0", {}, {}, {}, {}, {}}},
      {R"({"version":"1","downloadUrl":null,"releaseNotes":null})", {"1", {}, {}, {}, {}, {}}},
      // escapes and UTF-8
      {R"({"version":"\u0030.0.4","releaseNotes":"line\n\"\u4e2d\u6587\""})",
       {"0.0.4", {}, {}, {}, "line\n\"中文\"", {}}},
      {"{\"version\":\"x\",\"releaseNotes\":\"中文\"}", {"x", {}, {}, {}, "中文", {}}},
      // no check of the texts themselves
      {R"({"version":""})", {"", {}, {}, {}, {}, {}}},
      // white space around the value
      {" \t\r\n{\"version\":\"0.0.4\"}\n", {"0.0.4", {}, {}, {}, {}, {}}},
      // the array form, six elements
      {R"(["0.0.4",null,null,null,null,null])", {"0.0.4", {}, {}, {}, {}, {}}},
      {R"(["0.0.4","a","b","c","d","e"])", {"0.0.4", "a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    const auto manifest = read_release_manifest(c.body);
    ASSERT_TRUE(manifest.has_value()) << c.body << ": " << manifest.error();
    EXPECT_EQ(*manifest, c.expected) << c.body;
  }
}

TEST(ReleaseManifest, RefusesEverythingElse) {
  const std::string_view cases[] = {
      "",
      "   ",
      R"({"version":"0.0.4","downloadUrl":"a","downloadUrl":"b"})",  // duplicate
      R"({"version":"0.0.4","version":"0.0.4"})",
      R"({"version":null})",
      R"({"version":4})",
      R"({"version":"0.0.4","minOsVersion":10})",  // unused fields are still typed
      R"({"version":"0.0.4","releasedAt":true})",
      R"({"version":"0.0.4","releaseNotes":["a"]})",
      R"({"version":"0.0.4","portableUrl":{}})",
      R"({"downloadUrl":"a"})",  // version missing
      R"({})",
      R"(["0.0.4",null,null,null,null])",            // five elements
      R"(["0.0.4",null,null,null,null,null,null])",  // seven
      R"([null,null,null,null,null,null])",
      R"("0.0.4")",
      "4",
      "true",
      "null",
      "{\"version\":\"0.0.4\"}{\"version\":\"0.0.5\"}",  // a second value
      "{\"version\":\"0.0.4\"} x",
      "\xEF\xBB\xBF{\"version\":\"0.0.4\"}",  // byte-order mark
      "{\"version\":\"0.0.4\"}\xEF\xBB\xBF",  // after the value as well
      "{\"version\":\"\xFF\"}",               // not UTF-8
      "{\"version\":\"0.0.4\",\"x\":[1,}",    // an unknown key must still be valid JSON
      "<html><body>Not here</body></html>",
      "{\"version\":\"0.0.4\"",  // cut off
  };
  for (const auto body : cases)
    EXPECT_FALSE(read_release_manifest(body).has_value()) << testing::PrintToString(body);
}

}  // namespace
}  // namespace zoravik::updater
