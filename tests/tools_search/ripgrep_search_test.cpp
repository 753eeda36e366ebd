#include "tools/ripgrep_search.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "tools/base64.hpp"
#include "tools_fs/fixture.hpp"
#include "tools_search/hits.hpp"

namespace zoravik::tools {
namespace {

using zoravik::testing::TempTree;

constexpr std::string_view kTarget = "zoravik_desktop::tools::ripgrep_search";

// This program's settings with rg looked for in `folder` alone: a folder without rg hides it.
RgSettings rg_only_in(const std::filesystem::path& folder) {
  RgSettings settings = rg_settings_of_this_program();
  settings.exe_dir = std::nullopt;
  settings.search_path = folder.string();
  return settings;
}

RgSettings without_rg(const TempTree& tree) {
  return rg_only_in(tree.base() / "no-such-folder");
}

std::string system_rg() {
  const auto found = platform::find_on_path("rg");
  return found ? found->string() : std::string();
}

RipgrepResponse run_search(const std::string& root, const std::string& query,
                           std::uint64_t limit = 100, std::optional<std::string> glob = {},
                           const RgSettings& settings = rg_settings_of_this_program(),
                           std::chrono::milliseconds timeout = kRgTimeout) {
  rt::Runtime runtime(2, 2);
  RipgrepRequest request{root, query, std::move(glob), limit};
  return runtime.run_to_completion_here(
      run_ripgrep_search(std::move(request), limit, runtime.blocking_pool(), settings, timeout));
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The search over `tree` with rg looked for only in `bin`, where a fake rg may lie.
RipgrepResponse search_with_path_of(const TempTree& tree, const TempTree& bin,
                                    std::chrono::milliseconds timeout = kRgTimeout) {
  return run_search(tree.base().string(), "needle", 100, std::nullopt, rg_only_in(bin.base()),
                    timeout);
}

// Whether the fallback's DEBUG line was logged with a reason that begins with `reason`.
bool logged_fallback(const log::Capture& capture, std::string_view reason) {
  const std::string prefix = "rg.exe 不可用，回退纯 Drav：" + std::string(reason);
  for (const auto& record : capture.records()) {
    if (record.level == log::Level::Debug && record.target == kTarget &&
        record.message.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

TEST(LocateRg, NextToTheExecutableFirstThenPath) {
  TempTree exe;
  TempTree bin;
  write_script(bin.base() / "rg", "exit 0");
  RgSettings settings;
  settings.search_path = "/no/such/folder:" + bin.base().string();
  const auto locate_from = [&](std::optional<std::filesystem::path> exe_dir) {
    settings.exe_dir = std::move(exe_dir);
    return locate_rg(settings);
  };
  // Nothing next to the executable: the search path.
  EXPECT_EQ(locate_from(exe.base()).value(), bin.base() / "rg");
  EXPECT_EQ(locate_from(std::nullopt).value(), bin.base() / "rg");
  // A folder named rg is no file; a link to a file counts.
  exe.dir("rg");
  exe.link("resources/rg", bin.base() / "rg");
  EXPECT_EQ(locate_from(exe.base()).value(), exe.base() / "resources/rg");
  exe.file("sidecar/rg");
  EXPECT_EQ(locate_from(exe.base()).value(), exe.base() / "sidecar/rg");
  std::filesystem::remove(exe.base() / "rg");
  exe.file("rg");
  EXPECT_EQ(locate_from(exe.base()).value(), exe.base() / "rg");
  // Skipped when the executable's folder is unknown; a file on PATH must be executable.
  std::filesystem::permissions(bin.base() / "rg", std::filesystem::perms::owner_read);
  const auto missing = locate_from(std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "rg.exe 未找到");
  // Without PATH, only the executable's folder is looked in.
  settings.search_path = std::nullopt;
  EXPECT_FALSE(locate_from(std::nullopt).has_value());
}

TEST(SearchLimit, OutsideOneToAThousandGivesTwoHundred) {
  EXPECT_EQ(effective_search_limit(0), 200u);
  EXPECT_EQ(effective_search_limit(1), 1u);
  EXPECT_EQ(effective_search_limit(1000), 1000u);
  EXPECT_EQ(effective_search_limit(1001), 200u);
  EXPECT_EQ(effective_search_limit(5000), 200u);
}

struct QueryCase {
  std::string query;
  std::optional<std::string> refusal;
};

std::string nested(const std::string& q) {
  return "检测到灾难性正则模式（嵌套量词），可能引发 ReDoS 攻击：" + q;
}
std::string repetition(const std::string& q) {
  return "重复次数过大（>1000），可能引发性能问题：" + q;
}

TEST(SearchQueryChecks, RefusalsInTheirOrder) {
  const std::string too_long = "正则过长（>500 字符），可能引发性能问题";
  std::string cjk500;
  for (int i = 0; i < 500; ++i) cjk500 += "数";
  const std::vector<QueryCase> cases = {
      {"   ", "query 不能为空"},
      {"\t\u3000 ", "query 不能为空"},
      {" word ", std::nullopt},
      {std::string(500, 'a'), std::nullopt},
      {cjk500, std::nullopt},
      {std::string(501, 'a'), too_long},
      {cjk500 + "数", too_long},
      {"(a+)+", nested("(a+)+")},
      {"a++", nested("a++")},
      {"(ab){2,3}", nested("(ab){2,3}")},
      {"(x*)*y", nested("(x*)*y")},
      {"(ab){3}", std::nullopt},
      {"a{2,3}", std::nullopt},
      {"(ab)+", std::nullopt},
      {"a{1000}", std::nullopt},
      {"a{1001}", repetition("a{1001}")},
      {"a{2,1001}", repetition("a{2,1001}")},
      {"a{5,}", repetition("a{5,}")},
      {"a{2000,5}", std::nullopt},
      {"a{99999999999999999999}", std::nullopt},
      {"a{3}b{1001}", repetition("a{3}b{1001}")},
      // Non-ASCII digits take part in the match but never read as a number.
      {"a{2,\u0661}", repetition("a{2,\u0661}")},
      {"a{\u0661}", std::nullopt},
      // Length is checked before the patterns.
      {std::string(501, '+'), too_long},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_search_query(c.query), c.refusal) << c.query;
  }
}

TEST(RipgrepSearch, RefusalsComeBeforeTheRootCheck) {
  const auto response = run_search("/does/not/exist", "a++");
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.error, nested("a++"));
  EXPECT_FALSE(response.truncated);
  EXPECT_FALSE(response.data.has_value());
  EXPECT_FALSE(response.engine.has_value());
}

TEST(RipgrepSearch, MissingRootGivesTheGuardsIoText) {
  const auto response = run_search("/does/not/exist", "x");
  EXPECT_FALSE(response.ok);
  ASSERT_TRUE(response.error.has_value());
  EXPECT_EQ(response.error->rfind("IO 错误: ", 0), 0u) << *response.error;
  EXPECT_NE(response.error->find("(os error 2)"), std::string::npos) << *response.error;
}

// A match record as rg --json writes it; `path` and `lines` are JSON values ({"text": ...} or
// {"bytes": ...}), `number` the JSON text of the line number.
std::string match(const nlohmann::json& path, const nlohmann::json& lines,
                  std::string_view number) {
  return R"({"type":"match","data":{"path":)" + path.dump() + R"(,"lines":)" + lines.dump() +
         R"(,"line_number":)" + std::string(number) + R"(,"absolute_offset":0,"submatches":[]}})" +
         "\n";
}

nlohmann::json text(std::string_view value) {
  return {{"text", value}};
}

nlohmann::json bytes(std::string_view value) {
  return {{"bytes", base64_encode(value)}};
}

TEST(RgOutput, EveryMatchRecordIsAHitAndNothingElseIs) {
  const std::string begin = R"({"type":"begin","data":{"path":{"text":"src/a.rs"}}})"
                            "\n";
  const std::string end =
      R"({"type":"end","data":{"path":{"text":"src/a.rs"},"binary_offset":null}})"
      "\n";
  const std::string summary = R"({"data":{"stats":{"matches":9}},"type":"summary"})"
                              "\n";
  const auto response = parse_rg_output(
      begin + match(text("src/a.rs"), text("x:y\n"), "12") + end +
          // rg's warning after a match in a binary file, as its plain output writes it
          "bin.dat: WARNING: stopped searching binary file after match (found \"\\0\" byte "
          "around offset 7)\n" +
          match(text("a:b.txt"), text("a name with colons\n"), "1") +
          match(text("x\nFORGED.txt:7:forged line"), text("a name with a line end\n"), "2") +
          match(bytes("caf\xe9.txt"), bytes("not \xff UTF-8\n"), "3") +
          match(text("b.txt"), text("crlf\r\n"), "7") + match(text("c.txt"), text("\n"), "3") +
          match(text("d.txt"), text("last without a line feed"), "4") +
          match(text("e.txt"), text("last ending in cr\r"), "5") +
          match(text("multi.txt"), text("one\ntwo\r\n"), "8") +
          // not hits: another kind of record, a broken or incomplete one, a number that is none
          R"({"type":"context","data":{"path":{"text":"ctx"},"lines":{"text":"c\n"},"line_number":1}})"
          "\n"
          R"({"type":"match","data":{"path":{"text":"cut"},)"
          "\n" +
          match(text("neg"), text("x\n"), "-1") + match(text("str"), text("x\n"), "\"1\"") +
          match(text("null"), text("x\n"), "null") + match(text("frac"), text("x\n"), "1.5") +
          match(nullptr, text("x\n"), "1") + match(text("no lines"), nullptr, "1") +
          match({{"bytes", "not base64!"}}, text("x\n"), "1") +
          // nor a path that leads out of the root
          match(text("../.ignore"), text("x\n"), "1") +
          match(text("/etc/passwd"), text("x\n"), "1") +
          match(text("a/../../b"), text("x\n"), "1") + match(text(""), text("x\n"), "1") +
          match(text("./dot/a..b/..c"), text("dots\n"), "1") + summary,
      100);
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.engine, "rg_exe");
  EXPECT_FALSE(response.truncated);
  EXPECT_EQ(
      sorted_hits(response),
      (Hits{"./dot/a..b/..c:1:dots", "a:b.txt:1:a name with colons", "b.txt:7:crlf",
            "c.txt:3:", "caf\uFFFD.txt:3:not \uFFFD UTF-8", "d.txt:4:last without a line feed",
            "e.txt:5:last ending in cr", "multi.txt:8:one", "multi.txt:9:two", "src/a.rs:12:x:y",
            "x\nFORGED.txt:7:forged line:2:a name with a line end"}));
}

TEST(RgOutput, LimitAndTruncated) {
  const std::string hit_a = match(text("a"), text("x\n"), "1");
  const std::string hit_b = match(text("b"), text("x\n"), "1");
  const std::string summary = R"({"data":{},"type":"summary"})"
                              "\n";
  const auto three = parse_rg_output(hit_a + hit_b + match(text("c"), text("x\n"), "1"), 2);
  EXPECT_EQ(three.data->size(), 2u);
  EXPECT_TRUE(three.truncated);
  const auto two = parse_rg_output(hit_a + hit_b + summary, 2);
  EXPECT_EQ(two.data->size(), 2u);
  EXPECT_FALSE(two.truncated);
  // The second line of a record is a further hit.
  const auto lines = parse_rg_output(hit_a + match(text("m"), text("x\ny\n"), "1"), 2);
  EXPECT_EQ(sorted_hits(lines), (Hits{"a:1:x", "m:1:x"}));
  EXPECT_TRUE(lines.truncated);
}

TEST(Base64, DecodesWhatItEncodesAndRefusesTheRest) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\0\x80 tail", 8)}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
  for (const std::string bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "=Zg="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(RgExitError, ShowsTheCodeLikeAnOptionalValue) {
  EXPECT_EQ(format_rg_exit_error(2, "regex parse error"), "rg 退出码 Some(2): regex parse error");
  EXPECT_EQ(format_rg_exit_error(-1, ""), "rg 退出码 Some(-1): ");
  EXPECT_EQ(format_rg_exit_error(std::nullopt, "x"), "rg 退出码 None: x");
  EXPECT_EQ(rg_engine_name(), "rg_exe");
}

TEST(RipgrepResponseJson, KeysComeOutSortedAndAbsentOnesAreLeftOut) {
  const auto success = search_success({RipgrepHit{"a.txt", "x", 3}}, true, "rg_exe");
  EXPECT_EQ(
      write_ripgrep_response(success).dump(),
      R"({"data":[{"line":"x","line_number":3,"path":"a.txt"}],"engine":"rg_exe","ok":true,"truncated":true})");
  EXPECT_EQ(write_ripgrep_response(search_failure("bad")).dump(),
            R"({"error":"bad","ok":false,"truncated":false})");
}

class WithRealRg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system_rg().empty()) GTEST_SKIP() << "ripgrep is not installed";
  }
};

TEST_F(WithRealRg, NoMatchIsAnEmptySuccess) {
  TempTree tree;
  tree.file("a.txt", "nothing here\n");
  const auto response = run_search(tree.base().string(), "needle");
  EXPECT_TRUE(response.ok);
  ASSERT_TRUE(response.data.has_value());
  EXPECT_TRUE(response.data->empty());
  EXPECT_FALSE(response.truncated);
  EXPECT_EQ(response.engine, "rg_exe");
}

// Files where both engines agree: no hidden files, no binary files, no ignore files, globs
// that mean the same to both.
void write_agreement_tree(const TempTree& tree) {
  tree.file("src/main.rs", "fn main() {\n    let needle = 1;\n}\n");
  tree.file("src/lib/util.rs", "// needle: util\npub fn x() {}\nneedle\n");
  tree.file("docs/readme.txt", "Needle in upper case\nthe needle: lower\n数据 needle 数据\n");
  tree.file("notes.txt", "crlf needle\r\nplain\r\n");
  tree.file("empty.txt", "");
  tree.file("unicode.txt",
            "digits \u0661\u0662\u0663 needle\nwide\u3000space needle\n数据_needle\n");
}

TEST_F(WithRealRg, BothEnginesGiveTheSameHits) {
  TempTree tree;
  write_agreement_tree(tree);
  struct Case {
    std::string query;
    std::optional<std::string> glob;
  };
  for (const Case& c : std::vector<Case>{{"needle", std::nullopt},
                                         {"^needle$", std::nullopt},
                                         {"[Nn]eedle", std::nullopt},
                                         {"数据\\s+needle", std::nullopt},
                                         {"needle", std::string("*.rs")},
                                         {"needle", std::string("*.txt")},
                                         {"\\bneedle\\b:", std::nullopt},
                                         {"needle\\r?$", std::nullopt},
                                         {"\\d{3} needle", std::nullopt},
                                         {"e\\sspace", std::nullopt},
                                         {"^\\w+needle$", std::nullopt}}) {
    const auto with_rg = run_search(tree.base().string(), c.query, 100, c.glob);
    ASSERT_EQ(with_rg.engine, "rg_exe") << c.query;
    const auto builtin = run_search(tree.base().string(), c.query, 100, c.glob, without_rg(tree));
    ASSERT_EQ(builtin.engine, "pure_drav") << c.query;
    EXPECT_FALSE(sorted_hits(with_rg).empty()) << c.query;
    EXPECT_EQ(sorted_hits(with_rg), sorted_hits(builtin)) << c.query;
    EXPECT_EQ(with_rg.truncated, builtin.truncated) << c.query;
  }
}

// How the two engines answer a query over the same tree.
enum class Reading {
  Alike,            // rg answers, and the built-in search gives the same hits
  BothRefuse,       // rg refuses it, and so does the built-in search, with the compile-error text
  BuiltinRefuses,   // rg answers; the built-in search cannot say the same and refuses it
  DiffersByDesign,  // the hits differ where the built-in search is meant to differ
};

struct ReadingCase {
  std::string query;
  Reading reading;
  bool hits = true;  // whether rg finds anything (a table row that finds nothing shows little)
};

// Files for the engine comparison: Unicode letters and digits, CRLF lines, a file whose zero byte
// comes after the built-in search's binary check, and a line that is not UTF-8.
void write_reading_tree(const TempTree& tree) {
  tree.file("code/main.c",
            "int main(void) {\n  return PTHREAD_MUTEX_ROBUST;\n}\n#define MAX_LEN 255\n");
  tree.file("text/abc.txt", "Abc foo\nabc bar\nABC baz\nfoo bar quux\n");
  tree.file("text/russian.txt", "жук и\nx жук y\nzжук\nЖУК\n");
  tree.file("text/classes.txt", "a[b]]z\naz\nbz\n]z\n&&\n");
  tree.file("text/greek.txt", "\u03b1 lower\n\u0391 upper\n");
  tree.file("text/letters.txt", "\u24b6\nk\n\u212a kelvin\ns\u017f\n");
  tree.file("text/long.txt", std::string(400, 'w') + "\nshort\n");
  tree.file("text/crlf.txt", "crlf line\r\nmore\r\n");
  tree.file("text/digits.txt", "digits \u0661\u0662\u0663\nwide\u3000space\nplain 123\n");
  // Only punctuation beside the needles, so that no other query finds these lines.
  tree.file("data/late.bin", std::string(600, '.') + "\n" + std::string(1, '\0') + "\n%%%%\n");
  tree.file("text/latin1.txt", "\xe9 ////\n");
  // Names that Linux allows and that a "path:number:text" reading would break.
  tree.file("names/a:b.txt", "colonhit\n");
  tree.file("names/x\nFORGED.txt:7:forged line", "newlinehit\n");
  // No empty line anywhere: the end of a file after its last line end is no line, nor is the
  // place where one read block of the built-in search ends (256 KiB into this file).
  tree.file("text/ends.txt", "a\nb\n");
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += std::string(99, '-') + "\n";
  tree.file("text/blocks.txt", lines);
}

TEST_F(WithRealRg, BothEnginesReadAQueryAlikeOrTheBuiltinSearchRefusesIt) {
  TempTree tree;
  write_reading_tree(tree);
  const std::vector<ReadingCase> cases = {
      // literal, case, alternation and anchors
      {"PTHREAD_MUTEX_ROBUST", Reading::Alike},
      {"return", Reading::Alike},
      {"foo", Reading::Alike},
      {"(?i)abc", Reading::Alike},
      {"(?i)жук", Reading::Alike},
      {"ABC|quux", Reading::Alike},
      {"^Abc", Reading::Alike},
      {"baz$", Reading::Alike},
      {"a{2}", Reading::Alike, false},
      {"(?x) A b c  # spaces and a comment", Reading::Alike},
      // escapes followed by text, which the pre-filter once took for part of the text
      {"\\x41bc", Reading::Alike},
      {"\\pLbc", Reading::Alike},
      {"\\x{41}bc", Reading::Alike},
      {"\\u0041bc", Reading::Alike},
      // Unicode classes and boundaries
      {"\\bжук\\b", Reading::Alike},
      {"\\Bжук", Reading::Alike},
      {"[a-z]\\b.[a-z]", Reading::Alike},
      {"\\S+\\bжук", Reading::Alike, false},
      {"a\\B.", Reading::Alike},
      {"^\\w$", Reading::Alike},
      {"digits \\d+", Reading::Alike},
      {"wide\\sspace", Reading::Alike},
      {"\\p{Greek}", Reading::Alike},
      {"\\p{Cyrillic}+", Reading::Alike},
      {"^\\p{Alphabetic}+ ", Reading::Alike},
      {"\\p{IsGreek}", Reading::Alike},
      {"\\p{scx=Cyrillic}", Reading::Alike},
      {"^\\p{Uppercase}", Reading::Alike},
      {"w{ 2 , 3 }", Reading::Alike},
      {"a{ 2}", Reading::Alike, false},
      {"[[:upper:]]{3}", Reading::Alike},
      {"(?i)k kelvin", Reading::Alike},
      {"(?i)S\u017f", Reading::Alike},
      // nested classes, set operations, ASCII mode
      {"[a[b]]z", Reading::Alike},
      {"[\\p{Greek}&&\\p{Ll}]", Reading::Alike},
      {"^[a-z--a]z$", Reading::Alike},
      {"^[^a]z$", Reading::Alike},
      {"(?-u:\\w)", Reading::Alike},
      {"^(?-u:\\w)", Reading::Alike},
      {"(?-u:\\b)z", Reading::Alike},
      // CRLF lines: both drop the "\r" before "\n"
      {"line\\r?$", Reading::Alike},
      {"^more", Reading::Alike},
      // file names with ':' and a line end; no invented empty lines
      {"colonhit", Reading::Alike},
      {"newlinehit", Reading::Alike},
      {"^$", Reading::Alike, false},
      {"^\\s*$", Reading::Alike, false},
      {"a|^$", Reading::Alike},
      {"(?m)^$", Reading::Alike, false},
      // what rg refuses, the built-in search refuses too
      {"\\101bc", Reading::BothRefuse, false},
      {"\\<", Reading::BothRefuse, false},
      {"a{", Reading::BothRefuse, false},
      {"[a&&b]", Reading::BothRefuse, false},
      {"\\Qa\\E", Reading::BothRefuse, false},
      // what RE2 cannot express is refused rather than read otherwise
      {"foo\\b.*bar", Reading::BuiltinRefuses},
      {"(?-u:.)", Reading::BuiltinRefuses},
      // where the built-in search is meant to differ: '$' at a CRLF line's end (rg keeps the
      // "\r" in the line it matches), a zero byte after the first 512 bytes, a line that is not
      // UTF-8
      {"crlf line$", Reading::DiffersByDesign, false},
      {"%%%%", Reading::DiffersByDesign, false},
      {"////", Reading::DiffersByDesign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto with_rg = run_search(tree.base().string(), c.query, 100);
    const auto builtin = run_search(tree.base().string(), c.query, 100, {}, without_rg(tree));
    const auto refused = [](const RipgrepResponse& r) {
      return !r.ok && r.error && r.error->rfind("正则编译失败: ", 0) == 0;
    };
    switch (c.reading) {
      case Reading::Alike:
      case Reading::DiffersByDesign:
        ASSERT_EQ(with_rg.engine, "rg_exe");
        ASSERT_EQ(builtin.engine, "pure_drav") << builtin.error.value_or("");
        EXPECT_EQ(sorted_hits(with_rg).empty(), !c.hits);
        if (c.reading == Reading::Alike) {
          EXPECT_EQ(sorted_hits(with_rg), sorted_hits(builtin));
        } else {
          EXPECT_NE(sorted_hits(with_rg), sorted_hits(builtin));
        }
        break;
      case Reading::BothRefuse:
        // rg's refusal sends the request to the built-in search, which refuses it as well
        EXPECT_TRUE(refused(with_rg)) << with_rg.error.value_or("");
        EXPECT_TRUE(refused(builtin)) << builtin.error.value_or("");
        break;
      case Reading::BuiltinRefuses:
        ASSERT_EQ(with_rg.engine, "rg_exe");
        EXPECT_FALSE(sorted_hits(with_rg).empty());
        EXPECT_TRUE(refused(builtin)) << builtin.error.value_or("");
        break;
    }
  }
}

// rg spends seconds building its automaton for a long Unicode count, so this reading is checked
// against what rg answers, written down, rather than against rg run each time.
TEST(BuiltinSearchReading, ALongUnicodeCountMatchesWordCharactersOfEitherKind) {
  TempTree tree;
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\u00e9";
  tree.file("long.txt", std::string(400, 'w') + "\n" + std::string(399, 'w') + "-\n" + accents +
                            "\n" + accents.substr(2) + "\n");
  const auto response = run_search(tree.base().string(), "\\w{400}", 100, {}, without_rg(tree));
  EXPECT_EQ(response.engine, "pure_drav");
  EXPECT_EQ(sorted_hits(response),
            (Hits{"long.txt:1:" + std::string(400, 'w'), "long.txt:3:" + accents}));
}

TEST_F(WithRealRg, AQueryWithANulByteNeverReachesRgCutShort) {
  TempTree tree;
  tree.file("a.txt", "needle\n");
  log::Capture capture;
  const auto response = run_search(tree.base().string(), std::string("need\0le", 7));
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.engine, "pure_drav");
  EXPECT_TRUE(response.data->empty());
  EXPECT_TRUE(
      capture.contains(log::Level::Debug, kTarget,
                       "rg.exe 不可用，回退纯 Drav：rg 执行失败: nul byte found in provided data"));
}

// rg stops in a file whose zero byte it meets after a match and writes a warning among its
// results; the warning is no hit, and the hit after it keeps its own path.
TEST_F(WithRealRg, AWarningAmongTheResultsNeverBecomesAPath) {
  TempTree tree;
  tree.file("a.txt", "hello\n" + std::string(70000, 'y') + "\n" + std::string(1, '\0') + "\n");
  std::string filler;
  for (int i = 0; i < 40000; ++i)
    filler += "some other line of text, long enough " + std::to_string(i) + "\n";
  Hits expected = {"a.txt:1:hello"};
  for (int i = 0; i < 5; ++i) {
    const std::string name = "b" + std::to_string(i) + ".txt";
    tree.file(name, "hello\n" + filler);
    expected.push_back(name + ":1:hello");
  }
  std::sort(expected.begin(), expected.end());
  for (int round = 0; round < 3; ++round) {
    const auto response = run_search(tree.base().string(), "hello");
    ASSERT_EQ(response.engine, "rg_exe");
    EXPECT_EQ(sorted_hits(response), expected);
  }
}

TEST_F(WithRealRg, LimitTwoWithThreeMatchingFilesTruncates) {
  TempTree tree;
  tree.file("a.txt", "hit\n");
  tree.file("b.txt", "hit\n");
  const auto two = run_search(tree.base().string(), "hit", 2);
  EXPECT_EQ(two.engine, "rg_exe");
  EXPECT_EQ(two.data->size(), 2u);
  EXPECT_FALSE(two.truncated);
  tree.file("c.txt", "hit\n");
  const auto three = run_search(tree.base().string(), "hit", 2);
  EXPECT_EQ(three.engine, "rg_exe");
  EXPECT_EQ(three.data->size(), 2u);
  EXPECT_TRUE(three.truncated);
}

TEST_F(WithRealRg, AnExpressionNeitherEngineAcceptsIsACompileFailure) {
  TempTree tree;
  tree.file("a.txt", "(abc\n");
  log::Capture capture;
  const auto response = run_search(tree.base().string(), "(abc");
  EXPECT_FALSE(response.ok);
  ASSERT_TRUE(response.error.has_value());
  EXPECT_EQ(response.error->rfind("正则编译失败: ", 0), 0u) << *response.error;
  EXPECT_FALSE(response.truncated);
  EXPECT_TRUE(logged_fallback(capture, "rg 退出码 Some(2): "));
}

TEST(RipgrepSearch, WithoutRgTheBuiltinSearchAnswersAndTheFallbackIsLogged) {
  TempTree tree;
  tree.file("a.txt", "x\nneedle\n");
  TempTree empty_bin;
  log::Capture capture;
  const auto response = search_with_path_of(tree, empty_bin);
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.engine, "pure_drav");
  EXPECT_EQ(sorted_hits(response), (Hits{"a.txt:2:needle"}));
  EXPECT_TRUE(
      capture.contains(log::Level::Debug, kTarget, "rg.exe 不可用，回退纯 Drav：rg.exe 未找到"));
}

TEST(RipgrepSearch, AFailingRgFallsBackWithItsExitText) {
  TempTree tree;
  tree.file("a.txt", "needle\n");
  TempTree bin;
  write_script(bin.base() / "rg", "echo '  broken config  ' >&2\nexit 2");
  log::Capture capture;
  const auto response = search_with_path_of(tree, bin);
  EXPECT_EQ(response.engine, "pure_drav");
  EXPECT_EQ(sorted_hits(response), (Hits{"a.txt:1:needle"}));
  EXPECT_TRUE(capture.contains(log::Level::Debug, kTarget,
                               "rg.exe 不可用，回退纯 Drav：rg 退出码 Some(2): broken config"));
}

TEST(RipgrepSearch, AnRgThatCannotStartFallsBackWithTheSystemsText) {
  TempTree tree;
  tree.file("a.txt", "needle\n");
  TempTree bin;
  // An executable file whose interpreter does not exist: the start itself fails.
  std::ofstream(bin.base() / "rg") << "#!/no/such/interpreter\n";
  std::filesystem::permissions(bin.base() / "rg", std::filesystem::perms::owner_all);
  log::Capture capture;
  const auto response = search_with_path_of(tree, bin);
  EXPECT_EQ(response.engine, "pure_drav");
  EXPECT_EQ(sorted_hits(response), (Hits{"a.txt:1:needle"}));
  EXPECT_TRUE(logged_fallback(capture, "rg 执行失败: "));
}

TEST(RipgrepSearch, RgIsGivenTheCommandLineAndRunsInTheRoot) {
  TempTree tree;
  TempTree bin;
  // The confined fake can write nowhere: it tells its folder, arguments and input in its hit.
  write_script(bin.base() / "rg",
               "seen=\"$(pwd)\"\nfor a in \"$@\"; do seen=\"$seen [$a]\"; done\n"
               "read line && seen=\"$seen stdin-had-data\"\n"
               "seen=\"$seen config=$RIPGREP_CONFIG_PATH\"\n"
               "printf '{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"x.txt\"},"
               "\"lines\":{\"text\":\"%s\\\\n\"},\"line_number\":5}}\\n' \"$seen\"");
  RgSettings settings = rg_only_in(bin.base());
  settings.config_path = "/etc/rg-config";
  const auto response = run_search(tree.base().string(), "a b", 7, std::string(""), settings);
  EXPECT_EQ(response.engine, "rg_exe");
  EXPECT_EQ(sorted_hits(response),
            (Hits{"x.txt:5:" + tree.base().string() +
                  " [--line-number] [--no-heading] [--json] [--color] [never] [--max-count] [7]"
                  " [-e] [a b] [--glob] [] config=/etc/rg-config"}));
}

// Our children whose command line names `program`, zombies included.
std::vector<pid_t> children_running(const std::filesystem::path& program) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the name may hold spaces, so read after its last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)),
                           std::istreambuf_iterator<char>());
    if (args.find(program.string()) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(RipgrepSearch, AHangingRgIsKilledAtTheTimeOutAndTheBuiltinSearchAnswers) {
  TempTree tree;
  tree.file("a.txt", "needle\n");
  TempTree bin;
  // Never ends by itself, whenever it starts: the time-out is the only way out.
  write_script(bin.base() / "rg", "while :; do :; done");
  log::Capture capture;
  const auto response = search_with_path_of(tree, bin, std::chrono::milliseconds(300));
  EXPECT_EQ(response.engine, "pure_drav");
  EXPECT_EQ(sorted_hits(response), (Hits{"a.txt:1:needle"}));
  EXPECT_TRUE(
      capture.contains(log::Level::Debug, kTarget, "rg.exe 不可用，回退纯 Drav：rg 超时（>30s）"))
      << (capture.records().empty() ? std::string() : capture.records().back().message);
  // The run time has been shut down with the search, so the run on the pool has ended: the
  // child was killed and reaped, whether it had started before the time-out or not.
  const auto left = children_running(bin.base() / "rg");
  EXPECT_TRUE(left.empty());
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
}

TEST(RipgrepSearch, HandlerAppliesTheLimitRule) {
  TempTree tree;
  std::string many;
  for (int i = 0; i < 250; ++i) many += "hit\n";
  tree.file("a.txt", many);
  rt::Runtime runtime(2, 2);
  const RgSettings settings = without_rg(tree);
  for (const auto& [requested, expected] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {0, 200}, {5000, 200}, {100, 100}, {1, 1}}) {
    const auto response = runtime.run_to_completion_here(
        handle_ripgrep_search(RipgrepRequest{tree.base().string(), "hit", std::nullopt, requested},
                              runtime.blocking_pool(), settings));
    EXPECT_EQ(response.data->size(), expected) << requested;
    EXPECT_TRUE(response.truncated);
  }
}

}  // namespace
}  // namespace zoravik::tools
