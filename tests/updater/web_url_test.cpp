#include "updater/web_url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/process.hpp"
#include "test_support.hpp"

namespace zoravik::updater {
namespace {

// Addresses of the kinds an update check meets, valid and not.
const std::vector<std::string> kAddresses = {
    "https://releases.zoravik.app/zoravik/release.json",
    "HTTPS://Releases.Zoravik.APP/zoravik/release.json",
    "  https://example.com/a\t\n  ",
    "\x01\x1F https://example.com/ \x7F",  // DEL is not stripped
    "http://exa\tmple.co\nm/pa\rth",
    "https://example.com",
    "https://example.com:443/x",
    "http://example.com:80/",
    "http://example.com:8080",
    "http://example.com:0080/",
    "http://example.com:/",
    "ftp://example.com:21/file",
    "ws://example.com:80/",
    "wss://example.com:444/",
    "https://example.com:65536/",
    "https://example.com:12a/",
    "http://user:pass@example.com/",
    "http://user@example.com/",
    "http://:pass@example.com/",
    "http://@example.com/",
    "http://us er:p@ss:w@example.com/",
    "http://a%40b:c%3Ad@example.com/",
    "http://usér:pässword@example.com/",
    "http://example.com/a b/\"q\"/<x>/`/{y}/^/|",
    "http://example.com/%7e/%zz/%",
    "http://example.com/中文/é",
    "http://example.com/a/./b/../c",
    "http://example.com/a/b/..",
    "http://example.com/a/b/.",
    "http://example.com/a/%2e/b/%2E%2e/c",
    "http://example.com/../../x",
    "http://example.com\\a\\b",
    "http:\\\\example.com\\x",
    "http:example.com/x",
    "http:/example.com/x",
    "http:////example.com///x",
    "http://example.com?q=a b&c='d'\"<>#frag ment`<>\"",
    "http://example.com/?",
    "http://example.com/#",
    "http://example.com/?中=文#片段",
    "http://EXAMPLE.com./",
    "http://ex%41mple.com/",
    "http://127.0.0.1:8080/release.json",
    "http://0x7f.1/",
    "http://2130706433/",
    "http://0177.0.0.1/",
    "http://127.1/",
    "http://1.2.3.4.5/",
    "http://256.0.0.1/",
    "http://1.2.3.08/",
    "http://1.2.3/",
    "http://0x100000000/",
    "http://foo.0x/",
    "http://[::1]:8080/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[2001:DB8:0:0:1:0:0:1]/",
    "http://[2001:db8::0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[::ffff:127.0.0.1]/",
    "http://[::]/",
    "http://[1::]/",
    "http://[::1/",
    "http://[zz::1]/",
    "http://exa mple.com/",
    "http://exa<mple.com/",
    "http://exa%20mple.com/",
    "http://exa^mple.com/",
    "http://exa%mple.com/",
    "http:///x",
    "http://",
    "https://:443/",
    "http://user@/",
    "",
    "   ",
    "example.com/release.json",
    "/zoravik/release.json",
    "1http://example.com/",
    "://example.com/",
    "ftp://files.example.com/zoravik/release.json",
    "FTP://Files.Example.com",
    "file:///etc/passwd",
    "file://localhost/etc/passwd",
    "file://server/share/x",
    "file:/etc/passwd",
    "mailto:someone@example.com",
    "foo://Host.Example/Path/../x?Q#F",
    "foo://user:pw@host:99/",
    "foo:/a/./b",
    "foo:opaque path?x#y",
    "javascript:alert(1)",
    "data:text/plain,hello",
    "urn:isbn:0451450523",
    "git+ssh://git@example.com/repo",
    "http://example.com/a?b#c?d#e",
    "HTTP://EXAMPLE.COM:080",
    "http://user:pa:ss@host/",
    "http://a@b@host/",
    "https://host/%2F/%2e%2E/",
    "http://host/a/../../",
    "http://host/.//x",
    "foo://host:0080/",
    "foo://[::1]:1/",
    "foo://ho%st/",
    "foo:///x",
    "foo://",
    "foo:",
    "http://host:99999999999999999999/",
    "http://0x/",
    "http://0xffffffff/",
    "http://4294967296/",
    "http://1.2.3.4./",
    "http://1.2.3.4../",
    "http://.example.com/",
    "http://example..com/",
    "http://[::1]x/",
    "http://[::1]:/",
    "https://example.com/zoravik/release.json?token=a%20b+c",
    // internationalised names
    "http://bücher.example/",
    "http://BÜCHER.example/",
    "https://中文.测试/zoravik/release.json",
    "http://faß.de/",
    "http://xn--bcher-kva.example/",
    "http://xn--a.example/",
    "http://b%C3%BCcher.example/",
    "http://%F0%9F%92%A9.example/",
    "http://ａｂｃ.example/",
    "http://１２７.０.０.１/",
    "http://a\u200Db.example/",
    "http://-leading.example/",
    "http://under_score.example/",
    "http://%C3%28.example/",
    "http://\u05D0\u0031.example/",
};

// What Node's URL class (an implementation of the standard) makes of each address.
std::vector<std::optional<std::string>> node_hrefs(const std::vector<std::string>& addresses) {
  const auto dir = test_support::make_temp_dir("zoravik-url");
  const auto input = dir / "input.json";
  std::ofstream(input) << nlohmann::json(addresses).dump();
  platform::Command command;
  command.program = "node";
  command.args = {"-e",
                  "const fs = require('fs');"
                  "const inputs = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));"
                  "const out = inputs.map((s) => { try { return new URL(s).href; }"
                  " catch (e) { return null; } });"
                  "process.stdout.write(JSON.stringify(out));",
                  input.string()};
  command.stdin_mode = platform::Stdio::Null;
  auto run = platform::run_captured(command);
  std::filesystem::remove_all(dir);
  if (!run) throw std::runtime_error(run.error());
  if (run->status.code != 0) throw std::runtime_error(run->stderr_bytes);
  std::vector<std::optional<std::string>> out;
  for (const auto& item : nlohmann::json::parse(run->stdout_bytes))
    out.push_back(item.is_null() ? std::nullopt : std::optional(item.get<std::string>()));
  return out;
}

TEST(WebUrl, SerialisesLikeNode) {
  const auto expected = node_hrefs(kAddresses);
  ASSERT_EQ(expected.size(), kAddresses.size());
  ASSERT_EQ(expected[0], kAddresses[0]);  // Node did parse
  for (std::size_t i = 0; i < kAddresses.size(); ++i) {
    const auto parsed = parse_web_url(kAddresses[i]);
    const auto actual = parsed ? std::optional(href(*parsed)) : std::nullopt;
    EXPECT_EQ(actual, expected[i]) << "address: " << ::testing::PrintToString(kAddresses[i]);
  }
}

TEST(WebUrl, PartsAndCredentials) {
  const auto url = parse_web_url("HTTP://us%20er:pa%3Ass@Example.COM:8080/p?q#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "us%20er");
  EXPECT_EQ(url->password, "pa%3Ass");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/p");
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_EQ(href_without_credentials(*url), "http://example.com:8080/p?q#f");
  EXPECT_EQ(percent_decode(url->username), "us er");
  EXPECT_EQ(percent_decode(url->password), "pa:ss");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace zoravik::updater
