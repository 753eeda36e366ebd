#pragma once
// Addresses read and written by the WHATWG URL Standard's basic URL parser: absolute URLs (there
// is never a base URL), special schemes (http, https, ws, wss, ftp, file, Windows drive letters
// included) and non-special ones, internationalised host names. Every place that reads an
// address (the update check, the page-command policy) reads it here, so no two of them can
// disagree about which host or port an address names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zoravik::web_url {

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

// nullopt when the text is not an absolute URL, or is not valid UTF-8.
std::optional<WebUrl> parse_web_url(std::string_view input);

// The URL's serialisation (its "href").
std::string href(const WebUrl& url);

// The serialisation without user name and password, for requests and messages.
std::string href_without_credentials(const WebUrl& url);

// Percent-decodes the way the standard does: a '%' not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text);

}  // namespace zoravik::web_url
