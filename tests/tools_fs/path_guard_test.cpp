/*
 * Tests the workspace path guard at three levels. check_path_text judges text alone under Windows
 * or POSIX rules. resolve_in_workspace, resolve_target and resolve_and_hold_target resolve that
 * text against a real root built in a TempTree and refuse anything that lands outside it.
 * is_inside_root and relative_slash_path compare locations that are already resolved. Every
 * refusal is turned into text by format_path_guard_error, so each case states its verdict as the
 * exact message, or as "=" plus the resolved path when the path passes.
 */
#include "tools/path_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools_fs/fixture.hpp"

namespace zoravik::tools {
namespace {

using path_syntax::Style;
using testing::TempTree;

using TextCases = std::vector<std::pair<std::string, std::string>>;

// Each path's text-only verdict by the rule set: the error text, or "" when the text passes.
void expect_text_verdicts(const TextCases& cases, Style style) {
  // An expected "" means the text passes, so a case that passes wrongly and a case that fails
  // wrongly both show up as a mismatched string.
  for (const auto& [path, expected] : cases) {
    const auto refused = check_path_text(path, style);
    EXPECT_EQ(refused ? format_path_guard_error(*refused) : "", expected) << "[" << path << "]";
  }
}

// Spaces around the path, including U+3000, are trimmed before judging, and the message quotes the
// trimmed text (" c:/x " reports "c:/x"). A rooted path with no drive, such as "\x" or "/x",
// passes the text check. "a/../.git" reports '..' while ".git/../a" reports the hidden name, so
// the first bad component in order decides. Dot names are matched case-sensitively against some
// allowed set: ".data", ".trash" and ".upload" pass but ".Data" and "..." do not.
TEST(PathGuardText, WindowsRules) {
  expect_text_verdicts(
      {
          {"", "空路径"},
          {" \t\u3000 ", "空路径"},
          {" a.txt ", ""},
          {R"(C:\Windows\win.ini)", R"(绝对路径不被允许: C:\Windows\win.ini)"},
          {"  c:/x  ", "绝对路径不被允许: c:/x"},
          {R"(\\server\share\x)", R"(绝对路径不被允许: \\server\share\x)"},
          {"//server/share", "绝对路径不被允许: //server/share"},
          {R"(\\.\COM1)", R"(绝对路径不被允许: \\.\COM1)"},
          {R"(\\?\C:\x)", R"(绝对路径不被允许: \\?\C:\x)"},
          {"C:x", "Windows 盘符前缀不被允许: C:x"},
          {"C:", "Windows 盘符前缀不被允许: C:"},
          {"1:x", "Windows 盘符前缀不被允许: 1:x"},
          {R"(\\server)", R"(Windows 盘符前缀不被允许: \\server)"},
          {"//x", "Windows 盘符前缀不被允许: //x"},
          {R"(\x)", ""},
          {"/x", ""},
          {"a/../b", "包含危险穿越段 '..': a/../b"},
          {R"(a\b\..)", R"(包含危险穿越段 '..': a\b\..)"},
          {"a/../.git", "包含危险穿越段 '..': a/../.git"},
          {".git/../a", "包含隐藏目录段 (.开头): .git/../a"},
          {R"(.git\config)", R"(包含隐藏目录段 (.开头): .git\config)"},
          {"...", "包含隐藏目录段 (.开头): ..."},
          {".env", "包含隐藏目录段 (.开头): .env"},
          {".Data/x", "包含隐藏目录段 (.开头): .Data/x"},
          {".data/x", ""},
          {R"(a\.trash\y)", ""},
          {".upload", ""},
          {"./a", ""},
          {R"(a\.\b)", ""},
          {".", ""},
      },
      Style::Windows);
}

// Under POSIX a backslash is an ordinary byte, so "a\..\b" is a single name and passes. Drive-like
// starts such as "C:x" or "\\server" are still refused under this rule set.
TEST(PathGuardText, PosixRules) {
  expect_text_verdicts(
      {
          {"", "空路径"},
          {"\u00a0\n", "空路径"},
          {"/etc/passwd", "绝对路径不被允许: /etc/passwd"},
          {" /x ", "绝对路径不被允许: /x"},
          {"//x", "绝对路径不被允许: //x"},
          {R"(\\server)", R"(Windows 盘符前缀不被允许: \\server)"},
          {"C:x", "Windows 盘符前缀不被允许: C:x"},
          {R"(C:\x)", R"(Windows 盘符前缀不被允许: C:\x)"},
          {R"(\x)", ""},
          {R"(a\..\b)", ""},
          {"a/b/..", "包含危险穿越段 '..': a/b/.."},
          {"../x", "包含危险穿越段 '..': ../x"},
          {R"(.git\x)", R"(包含隐藏目录段 (.开头): .git\x)"},
          {"src/.env", "包含隐藏目录段 (.开头): src/.env"},
          {".trash", ""},
          {"a//b/./c/", ""},
      },
      Style::Posix);
}

// work holds plain files, an allowed dot folder (.data) and a refused one (.git). out and out_file
// point by absolute path into outside, while in and in_file point by relative path to places
// inside work. linked_root is a link to work itself, for tests that pass the root through a link.
class PathGuardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("work/a.txt", "a");
    tree.file("work/src/main.rs", "fn main() {}");
    tree.file("work/.data/x", "x");
    tree.file("work/.git/config", "[core]");
    tree.file("outside/secret.txt", "secret");
    tree.link("work/out", tree / "outside");
    tree.link("work/out_file", tree / "outside/secret.txt");
    tree.link("work/in", "src");
    tree.link("work/in_file", "src/main.rs");
    tree.link("linked_root", "work");
  }
  // The root is handed over as plain, unresolved text, just as a caller would send it.
  std::string root() const { return (tree / "work").string(); }

  TempTree tree;
};

// "./src/../src" would end inside the root but is still refused, because the text check runs
// before any look-up. "new/x.txt" does not exist and is joined onto the root as written. Links
// that stay inside resolve to their canonical target. An escape reports the root and the canonical
// outside path, so "out/secret.txt" shows outside/secret.txt.
TEST_F(PathGuardFiles, ResolvesUnderTheRootOrRefuses) {
  const std::string work = (tree / "work").string();
  const std::string outside = (tree / "outside").string();
  struct Case {
    std::string path;
    std::string expected;  // "=" + resolved path, or the error text
  };
  const std::vector<Case> cases = {
      {" a.txt ", "=" + work + "/a.txt"},
      {".", "=" + work},
      {"./src/../src", "包含危险穿越段 '..': ./src/../src"},
      {"src//main.rs", "=" + work + "/src/main.rs"},
      {".data/x", "=" + work + "/.data/x"},
      {".git/config", "包含隐藏目录段 (.开头): .git/config"},
      {"new/x.txt", "=" + work + "/new/x.txt"},
      {"in/main.rs", "=" + work + "/src/main.rs"},
      {"in_file", "=" + work + "/src/main.rs"},
      {"out", "路径跳出工作区根: " + work + " -> " + outside},
      {"out/secret.txt", "路径跳出工作区根: " + work + " -> " + outside + "/secret.txt"},
      {"out_file", "路径跳出工作区根: " + work + " -> " + outside + "/secret.txt"},
      {"/etc/passwd", "绝对路径不被允许: /etc/passwd"},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve_in_workspace(root(), c.path);
    const std::string got =
        resolved ? "=" + resolved->string() : format_path_guard_error(resolved.error());
    EXPECT_EQ(got, c.expected) << "[" << c.path << "]";
  }
}

// Passing linked_root still makes the message show work: the root is canonicalized before the
// comparison and before it is reported.
TEST_F(PathGuardFiles, RootIsShownInItsCanonicalForm) {
  const auto resolved = resolve_in_workspace((tree / "linked_root").string(), "out");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(format_path_guard_error(resolved.error()),
            "路径跳出工作区根: " + (tree / "work").string() + " -> " + (tree / "outside").string());
  // The root is used as sent: spaces around it are not trimmed.
  const auto spaced = resolve_in_workspace(" " + root(), "a.txt");
  // " " + root names a path that does not exist, so the failure is of kind Io and not a text
  // verdict.
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().kind, PathGuardError::Kind::Io);
}

// The text check comes before the root is touched. Bad text gives its own verdict even when the
// root is missing, and only good text reaches the system error, shown as "(os error 2)" for
// ENOENT.
TEST_F(PathGuardFiles, MissingRootFailsWithTheSystemMessageUnlessTheTextIsBad) {
  const std::string missing = (tree / "missing").string();
  const auto good = resolve_in_workspace(missing, "x");
  ASSERT_FALSE(good);
  EXPECT_EQ(format_path_guard_error(good.error()),
            "IO 错误: No such file or directory (os error 2)");
  const auto bad = resolve_in_workspace(missing, "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(format_path_guard_error(bad.error()), "包含危险穿越段 '..': ../x");
}

TEST_F(PathGuardFiles, HoldingTheTargetDecidesAsResolvingItDoes) {
  // Found in one look-up where no link lies below the root, by name where one does: the verdict,
  // the canonical target and what is held are the same either way.
  tree.link("work/loop1", "loop2");
  // Two links that point at each other, so following loop1 never reaches a file.
  tree.link("work/loop2", "loop1");
  const std::vector<std::string> paths = {" a.txt ",
                                          ".",
                                          "./src//main.rs",
                                          "src/",
                                          "src/main.rs/",
                                          "in/main.rs",
                                          "in_file",
                                          "in",
                                          "new/x",
                                          "a.txt/x",
                                          "loop1",
                                          "out",
                                          "out_file",
                                          "/etc",
                                          "..",
                                          ".git/x",
                                          ".data/x",
                                          "src/./.",
                                          std::string("a.txt\0x", 7)};
  // Each path runs twice, once against the plain root and once through linked_root, so the path
  // that follows a link below the root is also covered.
  for (const std::string root_text : {root(), (tree / "linked_root").string()}) {
    for (const std::string& path : paths) {
      const auto by_name = resolve_target(root_text, path);
      const auto held = resolve_and_hold_target(root_text, path, platform::OpenIntent::Inspect);
      // Both calls must agree on whether the path passes; when they refuse, the messages are then
      // compared word for word.
      ASSERT_EQ(bool(by_name), bool(held)) << "[" << path << "]";
      if (!by_name) {
        EXPECT_EQ(format_path_guard_error(held.error()), format_path_guard_error(by_name.error()))
            << "[" << path << "]";
        continue;
      }
      EXPECT_EQ(held->resolved.root, by_name->root) << "[" << path << "]";
      EXPECT_EQ(held->resolved.target, by_name->target) << "[" << path << "]";
      EXPECT_EQ(held->resolved.exists, by_name->exists) << "[" << path << "]";
      EXPECT_EQ(held->resolved.relative(), by_name->relative()) << "[" << path << "]";
      // A target that does not exist resolves, but nothing is held for it.
      if (!by_name->exists) {
        EXPECT_FALSE(held->held) << "[" << path << "]";
        continue;
      }
      ASSERT_TRUE(held->held) << "[" << path << "]";
      // Identity, not text: the held descriptor and the canonical target path must name the same
      // file-system object.
      const auto object = platform::describe(*held->held);
      const auto expected = platform::path_id(by_name->target);
      ASSERT_TRUE(object && expected) << "[" << path << "]";
      EXPECT_EQ(object->id, *expected) << "[" << path << "]";
    }
  }
}

// Containment is checked component by component. "/work2" and "/wor" share a text prefix with
// "/work" but are outside. "/work/not/yet/there" is inside even though nothing exists there.
TEST(PathGuardLocations, InsideTestIsByComponents) {
  // Locations as the tools hand them over: already resolved, compared as they are.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/work", true},   {"/work/src/main.rs", true}, {"/work/not/yet/there", true},
      {"/work2", false}, {"/work2/a", false},         {"/wor", false},
      {"/", false},      {"/other/work", false},
  };
  for (const auto& [target, inside] : cases) {
    EXPECT_EQ(is_inside_root("/work", target), inside) << target;
  }
}

TEST_F(PathGuardFiles, AnUnresolvableTargetIsTakenAsWrittenOnlyWhenItLeadsNowhere) {
  // A loop of links reaches nothing, like a missing name: the joined text stands (and whoever
  // opens it opens without following links). A chain of names too long to follow is refused.
  tree.link("work/loop1", "loop2");
  // Same link loop as above: it reaches nothing, so the joined text of the path is kept.
  tree.link("work/loop2", "loop1");
  const std::string work = (tree / "work").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"loop1", "=" + work + "/loop1"},
      {"loop1/x", "=" + work + "/loop1/x"},
      {"new/x.txt", "=" + work + "/new/x.txt"},
      {"a.txt/x", "=" + work + "/a.txt/x"},
      {std::string("a.txt\0x", 7), "=" + work + "/" + std::string("a.txt\0x", 7)},
  };
  // "a.txt/x" treats a file as a folder, and the name with a NUL cannot be looked up at all; like
  // a missing name, both keep the text as written instead of being refused.
  for (const auto& [path, expected] : cases) {
    const auto resolved = resolve_in_workspace(root(), path);
    EXPECT_EQ(resolved ? "=" + resolved->string() : format_path_guard_error(resolved.error()),
              expected)
        << "[" << path << "]";
  }
}

// Under POSIX a backslash stays inside a name ("odd\\name.txt"). A file under "/work2" is outside
// "/work" despite the shared prefix and gives the escape message.
TEST(PathGuardLocations, RelativeSlashPath) {
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {"/work/src/main.rs", "src/main.rs"},
      {"/work", ""},
      {"/work/odd\\name.txt", "odd\\name.txt"},
      {"/outside/secret.txt", "路径跳出工作区根: /work -> /outside/secret.txt"},
      {"/work2/x", "路径跳出工作区根: /work -> /work2/x"},
  };
  for (const auto& [file, expected] : cases) {
    const auto relative = relative_slash_path("/work", file);
    EXPECT_EQ(relative ? *relative : format_path_guard_error(relative.error()), expected) << file;
  }
}

TEST(PathGuardFormat, NonUtf8PathBytesBecomeReplacementCharacters) {
  TempTree tree;
  // The name holds the lone byte 0xE9, which is not valid UTF-8; the message must show U+FFFD in
  // its place instead of the raw byte.
  const auto odd = tree.dir("caf\xe9");
  tree.dir("other");
  const auto relative = relative_slash_path(tree / "other", odd);
  ASSERT_FALSE(relative);
  EXPECT_EQ(format_path_guard_error(relative.error()),
            "路径跳出工作区根: " + (tree / "other").string() + " -> " + tree.base().string() +
                "/caf\uFFFD");
}

}  // namespace
}  // namespace zoravik::tools
