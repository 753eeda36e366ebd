// The reader against the URL Standard's own conformance data, the web-platform-tests files
// urltestdata.json and toascii.json (tests/testdata/url, with their licence). Every case is
// read; each comes out as the data says, or is listed in kDeviations with its reason. A listed
// case that comes out right fails the test as well, so the list only ever names real
// differences.
//
// The reader takes absolute addresses only: the program reads no address against another. A case
// with a base is read without it when the base cannot change the result: the input has a scheme,
// and that scheme is non-special, differs from the base's, or is followed by two slashes (forward
// or back); or the input has none, does not start with '#', and the base has an opaque path (the
// parser then fails, with that base as without one). Every other case with a base resolves
// against it and is counted as skipped, with the reason why it needs the base. Nothing else is
// ever skipped: an entry the test cannot take apart fails it, and every case is accounted for.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web_url/web_url.hpp"

namespace zoravik::web_url {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kUrlTestData = "urltestdata.json";
constexpr std::string_view kToAscii = "toascii.json";

// Why a listed case differs. Hosts beyond ASCII are mapped by the system's ICU, whose Unicode
// version decides a few of them; the data follows the newest Unicode.
constexpr std::string_view kSharpS =
    "IDNA mapping of U+1E9E (capital sharp s): since Unicode 15.1 it maps to U+00DF, the data's "
    "\"xn--zca\"; the system's older ICU maps it to \"ss\", another host";
constexpr std::string_view kMappingOf16 =
    "IDNA mapping since Unicode 16.0 maps this character (to its NFKC case fold, or to nothing "
    "when it is default-ignorable); the system's ICU, with older Unicode data, disallows it and "
    "the host is refused";

struct Deviation {
  std::string_view data_file;
  std::string_view input;
  std::string_view reason;
  // The difference comes from the system's Unicode data: listed while that is older than this
  // version (major, minor); with a newer ICU the case must pass. {0, 0}: always listed.
  std::array<int, 2> until_unicode{0, 0};
};

// Every known difference from the data, in one place.
const std::vector<Deviation> kDeviations = {
    {kToAscii, "\u1E9E.com", kSharpS, {15, 1}},
    {kToAscii, "\u1E9E.foo.com", kSharpS, {15, 1}},
    {kToAscii, "look\u180Eout.net", kMappingOf16, {16, 0}},  // Mongolian vowel separator
    {kToAscii, "look\u206Bout.net", kMappingOf16, {16, 0}},  // activate symmetric swapping
    {kToAscii, "\u04C0.com", kMappingOf16, {16, 0}},         // Cyrillic palochka
    {kToAscii, "\U0002F868.com", kMappingOf16, {16, 0}},     // CJK compatibility ideograph
    {kToAscii, "\u2183.com", kMappingOf16, {16, 0}},         // Roman numeral reversed one hundred
};

bool unicode_older_than(const std::array<int, 2>& version) {
  UVersionInfo info;
  u_getUnicodeVersion(info);
  return std::pair{int{info[0]}, int{info[1]}} < std::pair{version[0], version[1]};
}

// The deviations that hold on this system, by data file and input.
std::map<std::pair<std::string, std::string>, std::string_view> active_deviations() {
  std::map<std::pair<std::string, std::string>, std::string_view> active;
  for (const auto& d : kDeviations) {
    const bool always = d.until_unicode == std::array<int, 2>{0, 0};
    if (always || unicode_older_than(d.until_unicode))
      active.emplace(std::pair{std::string(d.data_file), std::string(d.input)}, d.reason);
  }
  return active;
}

Json load(std::string_view name) {
  const auto path = std::filesystem::path(ZORAVIK_TESTDATA_DIR) / "url" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json();
  return Json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// The URL's parts as the data (and the URL API) writes them.
struct Parts {
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
  bool operator==(const Parts&) const = default;
};

Parts parts_of(const WebUrl& url) {
  Parts p;
  p.href = href(url);
  p.protocol = url.scheme + ':';
  p.username = url.username;
  p.password = url.password;
  p.hostname = url.host.value_or("");
  p.port = url.port ? std::to_string(*url.port) : "";
  p.host = p.hostname + (url.port ? ':' + p.port : "");
  p.pathname = url.path;
  p.search = url.query && !url.query->empty() ? '?' + *url.query : "";
  p.hash = url.fragment && !url.fragment->empty() ? '#' + *url.fragment : "";
  return p;
}

Parts expected_parts(const Json& c) {
  Parts p;
  const auto field = [&](const char* name) { return c.value(name, std::string()); };
  p.href = field("href");
  p.protocol = field("protocol");
  p.username = field("username");
  p.password = field("password");
  p.host = field("host");
  p.hostname = field("hostname");
  p.port = field("port");
  p.pathname = field("pathname");
  p.search = field("search");
  p.hash = field("hash");
  return p;
}

std::string describe(const std::optional<Parts>& parts) {
  if (!parts) return "failure";
  return parts->href + " (protocol " + Json(parts->protocol).dump() + ", username " +
         Json(parts->username).dump() + ", password " + Json(parts->password).dump() + ", host " +
         Json(parts->host).dump() + ", hostname " + Json(parts->hostname).dump() + ", port " +
         Json(parts->port).dump() + ", pathname " + Json(parts->pathname).dump() + ", search " +
         Json(parts->search).dump() + ", hash " + Json(parts->hash).dump() + ")";
}

std::optional<Parts> read(const std::string& input) {
  const auto url = parse_web_url(input);
  return url ? std::optional(parts_of(*url)) : std::nullopt;
}

bool is_special(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> kSpecial{"ftp", "file", "http", "https", "ws", "wss"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

// The input after the parser's clean-up of leading spaces and controls, and of tabs and newlines.
std::string cleaned(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  std::string text;
  for (const char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  return text;
}

// The input's scheme (lower case) and what follows its ':', after the parser's own clean-up of
// surrounding spaces and controls and of tabs and newlines; nullopt without a scheme.
std::optional<std::pair<std::string, std::string>> split_scheme(std::string_view input) {
  const std::string text = cleaned(input);
  const auto is_alpha = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return std::pair{scheme, text.substr(i + 1)};
    const bool ok = is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return std::nullopt;
}

// Why a case needs the base that the reader does not take.
constexpr std::string_view kRelativeInput = "no scheme: the input is relative to its base";
constexpr std::string_view kSameSpecialScheme =
    "the base's own special scheme without \"//\": the base gives host or path";

// The base has an opaque path: a non-special scheme not followed by '/' ("sc:sd", "about:blank").
bool has_opaque_path(const std::string& base) {
  const auto scheme = split_scheme(base);
  return scheme && !is_special(scheme->first) && !scheme->second.starts_with('/');
}

// nullopt when the case can be read without its base; else why it cannot.
std::optional<std::string_view> needs_base(const std::string& input, const Json& base) {
  if (!base.is_string()) return std::nullopt;
  const auto own = split_scheme(input);
  if (!own) {
    // Against a base with an opaque path only a fragment resolves; anything else fails, as it
    // does without a base.
    if (has_opaque_path(base.get<std::string>()) && !cleaned(input).starts_with('#'))
      return std::nullopt;
    return kRelativeInput;
  }
  const auto base_scheme = split_scheme(base.get<std::string>());
  if (!base_scheme || base_scheme->first != own->first || !is_special(own->first))
    return std::nullopt;
  const auto& rest = own->second;
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) return std::nullopt;
  return kSameSpecialScheme;
}

// What one data file came to, and the checks that keep the deviation list true.
class Tally {
 public:
  explicit Tally(std::string_view data_file)
      : data_file_(data_file), deviations_(active_deviations()) {}

  // A case that needs a base the reader does not take: the only reason a case goes unread.
  void skip_for_base(std::string_view reason) {
    ++skipped_;
    skip_reasons_[std::string(reason)]++;
  }

  // An entry that is neither a comment nor a case the test can take apart: never passed over.
  void unreadable(const Json& entry) {
    ++unreadable_;
    ADD_FAILURE() << data_file_ << ": an entry the test cannot read: " << entry.dump();
  }

  void record(const std::string& input, const std::string& what, bool passed,
              const std::string& detail) {
    const auto listed = deviations_.find({std::string(data_file_), input});
    if (listed == deviations_.end()) {
      if (passed) {
        ++passed_;
      } else {
        ++failed_;
        ADD_FAILURE() << data_file_ << ": " << what << ": " << Json(input).dump() << "\n" << detail;
      }
      return;
    }
    met_.insert(input);
    if (passed) {
      ++failed_;
      ADD_FAILURE() << data_file_
                    << ": a listed case now comes out as the data says: " << Json(input).dump()
                    << " (listed: " << listed->second << ")";
    } else {
      ++listed_;
    }
  }

  // Listed inputs that no case reached, that every entry was accounted for, then the counts.
  void finish(int entries) const {
    for (const auto& [key, reason] : deviations_) {
      if (key.first == data_file_ && !met_.contains(key.second))
        ADD_FAILURE() << data_file_ << ": listed but no case read it: " << Json(key.second).dump();
    }
    EXPECT_EQ(passed_ + listed_ + failed_ + skipped_ + unreadable_, entries)
        << data_file_ << ": entries neither read, skipped for a base nor refused";
    UVersionInfo unicode;
    u_getUnicodeVersion(unicode);
    std::cout << data_file_ << ": " << entries << " cases: " << passed_ << " passed, " << listed_
              << " listed, " << failed_ << " failed, " << skipped_ << " skipped, " << unreadable_
              << " unreadable (ICU " << U_ICU_VERSION << ", Unicode " << int{unicode[0]} << '.'
              << int{unicode[1]} << ")\n";
    for (const auto& [reason, count] : skip_reasons_)
      std::cout << "  skipped " << count << ", needs a base the reader does not take: " << reason
                << "\n";
  }

  int passed() const { return passed_; }

 private:
  std::string_view data_file_;
  std::map<std::pair<std::string, std::string>, std::string_view> deviations_;
  std::set<std::string> met_;
  std::map<std::string, int> skip_reasons_;
  int passed_ = 0, listed_ = 0, failed_ = 0, skipped_ = 0, unreadable_ = 0;
};

TEST(UrlConformance, UrlTestData) {
  const Json data = load(kUrlTestData);
  ASSERT_TRUE(data.is_array()) << "cannot read " << kUrlTestData;
  Tally tally(kUrlTestData);
  int entries = 0;
  for (const auto& c : data) {
    if (c.is_string()) continue;  // section comments
    ++entries;
    if (!c.is_object() || !c.contains("input") || !c["input"].is_string() || !c.contains("base") ||
        !(c["base"].is_string() || c["base"].is_null())) {
      tally.unreadable(c);
      continue;
    }
    const auto input = c["input"].get<std::string>();
    if (const auto reason = needs_base(input, c["base"])) {
      tally.skip_for_base(*reason);
      continue;
    }
    const bool failure = c.value("failure", false);
    const auto got = read(input);
    const auto expected = failure ? std::nullopt : std::optional(expected_parts(c));
    tally.record(input, failure ? "read, the data says failure" : "differs from the data",
                 got == expected,
                 "expected: " + describe(expected) + "\ngot:      " + describe(got));
  }
  tally.finish(entries);
  EXPECT_GE(tally.passed(), 700);  // the data is all there
}

// Each host as a URL reads it: "https://" + host + "/x".
TEST(UrlConformance, ToAscii) {
  const Json data = load(kToAscii);
  ASSERT_TRUE(data.is_array()) << "cannot read " << kToAscii;
  Tally tally(kToAscii);
  int entries = 0;
  for (const auto& c : data) {
    if (c.is_string()) continue;  // comments
    ++entries;
    if (!c.is_object() || !c.contains("input") || !c["input"].is_string() ||
        !c.contains("output") || !(c["output"].is_string() || c["output"].is_null())) {
      tally.unreadable(c);
      continue;
    }
    const auto input = c["input"].get<std::string>();
    const auto got = read("https://" + input + "/x");
    std::optional<Parts> expected;
    if (c["output"].is_string()) {
      const auto output = c["output"].get<std::string>();
      expected = Parts{.href = "https://" + output + "/x",
                       .protocol = "https:",
                       .host = output,
                       .hostname = output,
                       .pathname = "/x"};
    }
    tally.record(input, expected ? "differs from the data" : "read, the data says failure",
                 got == expected,
                 "expected: " + describe(expected) + "\ngot:      " + describe(got));
  }
  tally.finish(entries);
  EXPECT_GE(tally.passed(), 70);
}

}  // namespace
}  // namespace zoravik::web_url
