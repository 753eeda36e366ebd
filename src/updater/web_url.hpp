#pragma once
// Addresses parsed and written the way the WHATWG URL Standard does for the cases an update
// check meets: absolute URLs of special schemes (http, https, ws, wss, ftp, file), with
// internationalised host names, and plain non-special ones. No base URL, no Windows drive
// letters in file URLs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zoravik::updater {

struct WebUrl {
  std::string scheme;                   // lower case, without ':'
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::optional<std::string> host;      // serialised (IPv6 in brackets); nullopt when none
  std::optional<std::uint16_t> port;    // nullopt when none or the scheme's default
  std::string path;                     // serialised path, "/" at least for special schemes
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
  bool opaque_path = false;

  bool operator==(const WebUrl&) const = default;
};

// nullopt when the text is not an absolute URL.
std::optional<WebUrl> parse_web_url(std::string_view input);

// The URL's serialisation (its "href").
std::string href(const WebUrl& url);

// The serialisation without user name and password, for requests and messages.
std::string href_without_credentials(const WebUrl& url);

// Percent-decodes the way the standard does: a '%' not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text);

}  // namespace zoravik::updater
