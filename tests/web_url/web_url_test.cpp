#include "web_url/web_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zoravik::web_url {
namespace {

struct Case {
  std::string address;
  std::optional<std::string> href;  // nullopt: refused
};

std::optional<std::string> read(const std::string& address) {
  const auto url = parse_web_url(address);
  return url ? std::optional(href(*url)) : std::nullopt;
}

void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.address), c.href) << "address: " << ::testing::PrintToString(c.address);
  }
}

TEST(WebUrl, FileUrlsCarryNoCredentialsOrPort) {
  expect_all({
      {"file://host:80/x", std::nullopt},
      {"file://user@host/x", std::nullopt},
      {"file://user:pw@host/x", std::nullopt},
      {"file://:80/x", std::nullopt},
      {"file://@/x", std::nullopt},
      {"file://host/x", "file://host/x"},
      {"file://LOCALHOST/x", "file:///x"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file:/etc/passwd", "file:///etc/passwd"},
  });
}

TEST(WebUrl, NonSpecialUrlsNeedAHostBeforeCredentialsOrAPort) {
  expect_all({
      {"foo://:80/", std::nullopt},
      {"foo://:80", std::nullopt},
      {"foo://@/", std::nullopt},
      {"foo://user@/", std::nullopt},
      {"foo://user@:80/", std::nullopt},
      {"foo://", "foo://"},
      {"foo:///x", "foo:///x"},
      {"foo://user@h:0080/", "foo://user@h:80/"},
      {"foo://H/x", "foo://H/x"},  // an opaque host keeps its spelling
  });
}

TEST(WebUrl, Ports) {
  expect_all({
      {"http://h:0/", "http://h:0/"},
      {"http://h:65535/", "http://h:65535/"},
      {"http://h:65536/", std::nullopt},
      {"http://h:4294967376/", std::nullopt},
      {"http://h:99999999999999999999/", std::nullopt},
      {"http://h:0080/", "http://h/"},
      {"http://h:00000000000000000000080/", "http://h/"},
      {"http://h:08080/", "http://h:8080/"},
      {"https://h:80/", "https://h:80/"},
      {"http://h:/", "http://h/"},
      {"http://h:8a/", std::nullopt},
      {"http://h:+80/", std::nullopt},
      {"http://[::1]:65536/", std::nullopt},
  });
}

TEST(WebUrl, Hosts) {
  expect_all({
      {"http://EXAMPLE.Com/", "http://example.com/"},
      {"http://example.com./", "http://example.com./"},
      {"http://localhost./", "http://localhost./"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0X7F000001/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://017700000001/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1.example.com/", "http://127.0.0.1.example.com/"},
      {"http://1.2.3.256/", std::nullopt},
      {"http://4294967296/", std::nullopt},
      {"http://foo.0x/", std::nullopt},
      {"http://1.2.3.08/", std::nullopt},
      {"http://a^b/", std::nullopt},
      {"http://a%25b/", std::nullopt},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://127.0.0.1@evil.example/", "http://127.0.0.1@evil.example/"},
  });
}

// A host of ASCII alone is only lower-cased, its "xn--" labels taken as written; any other host
// goes through UTS #46, where every "xn--" label must decode to something beyond ASCII. Node's
// URL differs on several of these.
TEST(WebUrl, InternationalHostsFollowTheCurrentIdnaRules) {
  expect_all({
      {"http://b\u00FCcher.example/", "http://xn--bcher-kva.example/"},
      {"http://XN--Bcher-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://xn--abc-/", "http://xn--abc-/"},  // ASCII alone: not decoded
      {"http://xn--/", "http://xn--/"},
      {"http://a.XN--a/", "http://a.xn--a/"},
      {"http://xn--abc-.\u00DF/", std::nullopt},  // decodes to plain ASCII
      {"http://xn--a.\u00DF/", std::nullopt},     // does not decode
      {"http://xn--te\u0161la/", std::nullopt},   // Punycode holds only ASCII
      {"http://xn--a^b/", std::nullopt},          // forbidden either way
      {"http://a\u05D0.com/", std::nullopt},      // Bidi rule: RTL letter in an LTR label
      {"http://1\u05D0.com/", std::nullopt},      // Bidi rule: RTL label starting with a digit
      {"http://\u05D01.com/", "http://xn--1-zhc.com/"},
      {"http://-x-.com/", "http://-x-.com/"},  // hyphen rules are off
  });
}

// An opaque path's last space before a query or fragment is escaped, so the serialisation reads
// back to the same URL: spaces at the end of an address are trimmed.
TEST(WebUrl, OpaquePathSpacesBeforeQueryOrFragment) {
  expect_all({
      {"foo:a  ?q", "foo:a %20?q"},
      {"foo:a \t #f", "foo:a %20#f"},
      {"foo:a  b?q", "foo:a  b?q"},
      {"foo:a  ", "foo:a"},
      {"foo:/a  ?q", "foo:/a%20%20?q"},  // a hierarchical path escapes every space
  });
  for (const auto* address : {"foo:a  ?q", "foo:a  #f", "foo:a %20?q", "foo: ?"}) {
    const auto url = parse_web_url(address);
    ASSERT_TRUE(url) << address;
    auto without_query = *url;
    without_query.query.reset();
    without_query.fragment.reset();
    EXPECT_EQ(parse_web_url(href(without_query)), without_query) << address;
  }
}

TEST(WebUrl, BracketsBracesAndEscapesInQueryAndFragment) {
  expect_all({
      {"http://127.0.0.1:4310/a?filter[a]=1", "http://127.0.0.1:4310/a?filter[a]=1"},
      {"http://127.0.0.1:4310/b#/files[0]", "http://127.0.0.1:4310/b#/files[0]"},
      {"http://h/?q={a}|^`%zz%#x{b}|^`#%", "http://h/?q={a}|^`%zz%#x{b}|^%60#%"},
      {"http://h/p[0]{x}|^", "http://h/p[0]%7Bx%7D|%5E"},
      {"foo://h/^?^#^", "foo://h/%5E?^#^"},
      {"foo:^?^", "foo:^?^"},  // an opaque path keeps it
  });
}

TEST(WebUrl, InvalidUtf8IsRefused) {
  EXPECT_FALSE(parse_web_url("http://h/\xC3("));
  EXPECT_FALSE(parse_web_url("http://h\xFF/"));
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
}  // namespace zoravik::web_url
