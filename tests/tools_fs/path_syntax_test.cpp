/*
 * Tests the text-only path rules that the guard builds on, under a Windows and a POSIX rule set,
 * without touching the disk: whether a path is absolute or starts like a drive, how it splits into
 * components, how two paths join, when a verbatim prefix may be dropped, and how a base is
 * stripped from a path. Each case table pairs an input with the exact expected output. describe
 * turns a component list into one string so that component splits can be compared as text.
 */
#include "tools/path_syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zoravik::tools::path_syntax {
namespace {

// Short names keep the case tables below in aligned columns.
constexpr Style W = Style::Windows;
constexpr Style P = Style::Posix;

// Components written as one text: kinds as markers, names as they are.
std::string describe(const std::vector<Component>& parts) {
  std::string out;
  for (const Component& part : parts) {
    if (!out.empty()) out += "|";
    switch (part.kind) {
      case ComponentKind::Prefix:
        out += "P(" + std::string(part.text) + ")";
        break;
      case ComponentKind::RootDir:
        out += "/";
        break;
      case ComponentKind::CurDir:
        out += ".";
        break;
      case ComponentKind::ParentDir:
        out += "..";
        break;
      case ComponentKind::Normal:
        out += std::string(part.text);
        break;
    }
  }
  return out;
}

// Under Windows a path is absolute only with both a prefix and a root: "C:x" and "C:" are relative
// to a drive, and "\x" is rooted but not absolute. A UNC path needs both a server and a share, so
// "\\server\" is not absolute. Device and verbatim forms are absolute whatever follows the prefix.
// Under POSIX only a leading "/" counts.
TEST(PathSyntax, AbsoluteByRuleSet) {
  struct Case {
    std::string path;
    Style style;
    bool absolute;
  };
  const std::vector<Case> cases = {
      {R"(C:\Windows\win.ini)", W, true},
      {"c:/x", W, true},
      {R"(C:x)", W, false},
      {"C:", W, false},
      {R"(\x)", W, false},
      {"/x", W, false},
      {R"(\\server\share)", W, true},
      {R"(\\server\share\x)", W, true},
      {"//server/share/x", W, true},
      {R"(\/server/share)", W, true},
      {R"(\\server)", W, false},
      {R"(\\server\)", W, false},
      {"//x", W, false},
      {R"(\\.\pipe\name)", W, true},
      {R"(\\.\COM1)", W, true},
      {R"(\\?\C:\x)", W, true},
      {R"(\\?\UNC\server\share\x)", W, true},
      {R"(\\?\anything)", W, true},
      {"a/b", W, false},
      {"1:x", W, false},
      {"/x", P, true},
      {"//x", P, true},
      {R"(\x)", P, false},
      {R"(C:\x)", P, false},
      {"a", P, false},
      {"", P, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_absolute(c.path, c.style), c.absolute)
        << c.path << (c.style == W ? " (windows)" : " (posix)");
  }
}

// The check ignores the rule set. One character then a colon matches ("a:", "1:"), but "ab:" and
// ":x" do not. Two leading separators match only when both are the same kind: "\/x" is false,
// although is_absolute accepts "\/server/share" under Windows.
TEST(PathSyntax, DriveLikeStart) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"C:x", true},  {"C:", true},      {"1:x", true},    {R"(\\server)", true},
      {"//x", true},  {R"(\/x)", false}, {"C", false},     {"a:", true},
      {"ab:", false}, {"", false},       {R"(\x)", false}, {":x", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(has_drive_like_start(path), expected) << path;
  }
}

// Repeated and trailing separators disappear. A "." is kept only at the start, so "./a/./b" gives
// ".|a|b", while ".." is always kept. After a verbatim prefix, "/" is not a separator and "." is
// kept mid-path: "\\?\C:\a/b" ends in the single name "a/b".
TEST(PathSyntax, ComponentsByRuleSet) {
  struct Case {
    std::string path;
    Style style;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a/b", P, "a|b"},
      {"a//b/", P, "a|b"},
      {"./a/./b", P, ".|a|b"},
      {".", P, "."},
      {"a/..", P, "a|.."},
      {"/a", P, "/|a"},
      {R"(a\..\b)", P, R"(a\..\b)"},
      {".git/config", P, ".git|config"},
      {R"(a\b/c)", W, "a|b|c"},
      {R"(.\a)", W, ".|a"},
      {R"(\x)", W, "/|x"},
      {"/x", W, "/|x"},
      {R"(C:\work\x)", W, R"(P(C:)|/|work|x)"},
      {R"(C:x)", W, "P(C:)|x"},
      {R"(C:.\x)", W, "P(C:)|.|x"},
      {R"(\\server\share\x)", W, R"(P(\\server\share)|/|x)"},
      {R"(\\server\share)", W, R"(P(\\server\share)|/)"},
      {R"(\\.\COM1\x)", W, R"(P(\\.\COM1)|/|x)"},
      {R"(\\?\C:\a\.\b)", W, R"(P(\\?\C:)|/|a|.|b)"},
      {R"(\\?\C:\a/b)", W, R"(P(\\?\C:)|/|a/b)"},
      {R"(\\?\UNC\srv\shr\x)", W, R"(P(\\?\UNC\srv\shr)|/|x)"},
      {R"(\\?\pictures\x)", W, R"(P(\\?\pictures)|/|x)"},
      {R"(a\..\.git)", W, "a|..|.git"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(components(c.path, c.style)), c.expected) << c.path;
  }
}

TEST(PathSyntax, JoinByRuleSet) {
  struct Case {
    std::string base, path;
    Style style;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/proj", "a.txt", P, "/proj/a.txt"},
      {"/proj/", "a.txt", P, "/proj/a.txt"},
      {"/", "a", P, "/a"},
      {"/proj", "", P, "/proj/"},
      {"/proj", "/etc", P, "/etc"},
      {"/proj", R"(\x)", P, R"(/proj/\x)"},
      {R"(C:\work)", "a.txt", W, R"(C:\work\a.txt)"},
      {R"(C:\work)", "src/*.rs", W, R"(C:\work\src/*.rs)"},
      {R"(C:\)", "a", W, R"(C:\a)"},
      {R"(C:\work)", R"(\x)", W, R"(C:\x)"},
      {R"(C:\work)", "/x", W, R"(C:/x)"},
      {R"(\\srv\shr\work)", R"(\x)", W, R"(\\srv\shr\x)"},
      {"C:", "x", W, "C:x"},
      {R"(C:\work)", R"(D:\y)", W, R"(D:\y)"},
      {R"(C:\work)", "", W, R"(C:\work\)"},
      {R"(\\?\C:\long)", "a/./b", W, R"(\\?\C:\long\a\b)"},
      {R"(\\?\C:\long)", R"(\x)", W, R"(\\?\C:\x)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join(c.base, c.path, c.style), c.expected) << c.base << " + " << c.path;
  }
}

// The prefix stays whenever the plain form would mean something else or be invalid: reserved
// device names, even with an extension (nul, CON.txt, com1, lpt9.log, but not com10); a trailing
// dot or space; characters such as <, " or a control byte; a forward slash or an empty component;
// a name of 256 units; and the UNC and Volume forms. The last case is 4 + 3 + 2 + 252 = 261 units,
// one over, so it keeps its prefix.
TEST(PathSyntax, VerbatimPrefixDroppedOnlyWhenThePlainPathIsValid) {
  const std::string too_long_name(256, 'n');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\\?\C:\work\src)", R"(C:\work\src)"},
      {R"(\\?\C:\)", R"(C:\)"},
      {R"(\\?\c:\a b\ü.txt)", R"(c:\a b\ü.txt)"},
      {R"(\\?\C:\work\nul)", R"(\\?\C:\work\nul)"},
      {R"(\\?\C:\work\CON.txt)", R"(\\?\C:\work\CON.txt)"},
      {R"(\\?\C:\work\com1)", R"(\\?\C:\work\com1)"},
      {R"(\\?\C:\work\com10)", R"(C:\work\com10)"},
      {R"(\\?\C:\work\lpt9.log)", R"(\\?\C:\work\lpt9.log)"},
      {R"(\\?\C:\work\ends.)", R"(\\?\C:\work\ends.)"},
      {R"(\\?\C:\work\ends )", R"(\\?\C:\work\ends )"},
      {R"(\\?\C:\work\a<b)", R"(\\?\C:\work\a<b)"},
      {R"(\\?\C:\work\a"b)", R"(\\?\C:\work\a"b)"},
      {"\\\\?\\C:\\work\\a\x01", "\\\\?\\C:\\work\\a\x01"},
      {R"(\\?\C:\work\a/b)", R"(\\?\C:\work\a/b)"},
      {R"(\\?\C:\work\\b)", R"(\\?\C:\work\\b)"},
      {R"(\\?\UNC\srv\shr\x)", R"(\\?\UNC\srv\shr\x)"},
      {R"(\\?\Volume{x}\a)", R"(\\?\Volume{x}\a)"},
      {R"(C:\plain)", R"(C:\plain)"},
      {"\\\\?\\C:\\" + too_long_name, "\\\\?\\C:\\" + too_long_name},
      // 4 + 3 + 253 = 260 units: still allowed; one more is not.
      {"\\\\?\\C:\\" + std::string(253, 'x'), "C:\\" + std::string(253, 'x')},
      {"\\\\?\\C:\\a\\" + std::string(252, 'x'), "\\\\?\\C:\\a\\" + std::string(252, 'x')},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(simplify_verbatim(input), expected) << input;
  }
}

// Components are compared, not text, so "/proj2" does not match "/proj", and extra "/" or "." in
// the path are ignored. Only the Windows drive letter is compared without case: "C:\Work" and
// "\\SRV" fail. A verbatim path does not match the plain form of the same base.
TEST(PathSyntax, StripBaseComparesComponents) {
  struct Case {
    std::string base, path;
    Style style;
    std::optional<std::string> rest;
  };
  const std::vector<Case> cases = {
      {"/proj", "/proj/src/main.rs", P, "src/main.rs"},
      {"/proj", "/proj", P, ""},
      {"/proj", "/proj2/x", P, std::nullopt},
      {"/proj/", "/proj//a/./b", P, "a/b"},
      {"/proj", "/Proj/a", P, std::nullopt},
      {"/proj", R"(/proj/a\b)", P, R"(a\b)"},
      {R"(C:\work)", R"(C:\work\src\main.rs)", W, "src/main.rs"},
      {R"(C:\work)", R"(c:\work\a)", W, "a"},
      {R"(C:\work)", R"(C:\Work\a)", W, std::nullopt},
      {R"(C:\work)", R"(C:\work2\a)", W, std::nullopt},
      {R"(C:\work)", R"(C:\x)", W, std::nullopt},
      {R"(C:\)", R"(C:\x)", W, "x"},
      {R"(C:\work)", R"(\\?\C:\work\a)", W, std::nullopt},
      {R"(\\srv\shr\w)", R"(\\srv\shr\w\a)", W, "a"},
      {R"(\\srv\shr\w)", R"(\\SRV\shr\w\a)", W, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto rest = strip_base(c.base, c.path, c.style);
    ASSERT_EQ(rest.has_value(), c.rest.has_value()) << c.base << " / " << c.path;
    // The rest comes back as components and is joined with "/" whatever the rule set, which is why
    // the Windows cases expect "src/main.rs".
    if (rest) EXPECT_EQ(join_with_slashes(*rest), *c.rest) << c.base << " / " << c.path;
  }
}

}  // namespace
}  // namespace zoravik::tools::path_syntax
