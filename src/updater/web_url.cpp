/*
 * Parses absolute URL text into a WebUrl by cutting it apart rather than walking it byte by byte.
 * It trims the input, reads the scheme, takes the fragment and then the query off the end, and
 * counts the leading slashes to decide whether an authority follows. The authority is split into
 * credentials, host and port, and the host goes through the IPv6, IDNA-and-IPv4 or opaque reader
 * depending on the scheme. The path's dot segments are resolved, and every piece is
 * percent-encoded with compile-time character sets. href writes a WebUrl back out in the same
 * layout, and href_without_credentials first clears the user name and password.
 */
#include "updater/web_url.hpp"

#include <unicode/uidna.h>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace zoravik::updater {
namespace {

namespace urls = boost::urls;

// The standard's percent-encode sets, written as the characters that stay as they are.
struct KeepOutside {
  std::string_view extra;  // encoded besides C0 controls, non-ASCII and DEL
  constexpr bool operator()(char c) const {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20, DEL and every byte from 0x80 up are never kept, so non-ASCII UTF-8 is
    // always encoded byte by byte whatever `extra` holds.
    if (u < 0x20 || u > 0x7E) return false;
    return extra.find(c) == std::string_view::npos;
  }
};
// lut_chars turns each predicate into a table over all byte values at compile time, so each test
// in encode is a lookup.
constexpr urls::grammar::lut_chars kC0ControlSet(KeepOutside{""});
constexpr urls::grammar::lut_chars kFragmentSet(KeepOutside{" \"<>`"});
constexpr urls::grammar::lut_chars kQuerySet(KeepOutside{" \"#<>"});
constexpr urls::grammar::lut_chars kSpecialQuerySet(KeepOutside{" \"#<>'"});
constexpr urls::grammar::lut_chars kPathSet(KeepOutside{" \"#<>?`{}"});
constexpr urls::grammar::lut_chars kUserinfoSet(KeepOutside{" \"#<>?`{}/:;=@[\\]^|"});

// Every set of the URL Standard keeps '%' as it is; Boost.URL's encoder refuses a set that
// keeps '%' (an assertion), so the loop is our own.
std::string encode(std::string_view text, const urls::grammar::lut_chars& keep) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      out.push_back(c);
      continue;
    }
    // An encoded byte becomes '%' and the upper-case hex digits of its high and low nibble: a
    // space (0x20) gives "%20", the byte 0xC3 gives "%C3".
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

struct SchemeInfo {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};
// parse_web_url drops an explicit port equal to default_port. The file branch never reads a port
// at all.
constexpr std::array<SchemeInfo, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SchemeInfo* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = to_lower(c);
  return out;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string clean_input(std::string_view input) {
  // Every byte up to 0x20 counts, so NUL, the other controls and space are trimmed from both ends.
  // A space inside the text stays, while tabs and line breaks inside it are removed.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool is_forbidden_host_char(char c) {
  // The explicit length of 17 keeps the leading NUL inside the view; built from the literal alone,
  // the view would end before it and be empty.
  constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(c) != std::string_view::npos;
}

bool is_forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u < 0x20 || u == 0x7F || c == '%';
}

// One IPv4 part: decimal, 0x-hex or 0-octal. nullopt when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" reads as hex (31) and "017" as octal (15). A lone "0" stays decimal, and "08" fails
  // because octal refuses '8'.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const bool ok = radix == 16 ? is_hex(c) : (is_digit(c) && (radix == 10 || c < '8'));
    if (!ok) return std::nullopt;
    value = value * radix + static_cast<std::uint64_t>(hex_value(c));
    // Clamping keeps the 64-bit value from overflowing on long digit strings while staying above
    // every valid part, so parse_ipv4 still refuses it.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stop growing
  }
  return value;
}

// Empty text gives one empty part, and each separator adds one: "a..b" gives "a", "", "b"; "a."
// gives "a", "".
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A domain whose last label is a number is an IPv4 address (and must then be a valid one).
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  // A single trailing dot is ignored, so "127.0.0.1." still ends in a number. An empty domain
  // returns false.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // The last label counts when it is all digits, or when it parses as a number and starts with
  // "0x". So "foo.0x" is sent to parse_ipv4, which refuses it.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  // A trailing dot is dropped just as in ends_in_number. At most four parts are allowed.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const unsigned last_bytes = static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << (8 * last_bytes))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + '.' + std::to_string((address >> 16) & 0xFF) +
         '.' + std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// "[...]": the address in its shortest form, the first longest run of zero pieces compressed.
std::optional<std::string> parse_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.back() != ']') return std::nullopt;
  const auto inner = bracketed.substr(1, bracketed.size() - 2);
  const auto parsed = urls::parse_ipv6_address(urls::string_view(inner.data(), inner.size()));
  if (!parsed) return std::nullopt;
  const auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];

  // best_len starts at 1, so only runs of two or more zero pieces are compressed. Since the test
  // is '>' rather than '>=', the first of two equal runs wins.
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The previous piece has already written its ':', so a run in the middle adds one more. A
      // run at the start needs both. For 2001:db8:0:0:1:0:0:1 this gives "2001:db8::1:0:0:1", and
      // all zeros give "::".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    // "%x" writes lower case without leading zeros, at most four digits, which fits the buffer.
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + ']';
}

// The standard's domain-to-ASCII: UTS #46 mapping and Punycode, with hyphen and DNS length
// checks off. The ICU object is immutable and safe to share between threads.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // The function-local static is opened once, even with concurrent first calls. If opening fails
  // it stays null, and every special host is refused.
  static const UIDNA* const idna = [] {
    UErrorCode error = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                           &error);
  }();
  if (!idna) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // The starting size is a guess. On U_BUFFER_OVERFLOW_ERROR, ICU reports the length it needs, the
  // buffer is resized to that, and the conversion runs again.
  std::string out(domain.size() * 4 + 64, '\0');
  while (true) {
    UErrorCode error = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                               out.data(), static_cast<std::int32_t>(out.size()), &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    // Label-level errors arrive in info.errors, not in `error`. Any bit outside the ignored hyphen
    // and length rules refuses the host.
    if (U_FAILURE(error) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
}

std::optional<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_ipv6(input);
  // Escapes are decoded before IDNA, so "%41" becomes "A" and is mapped like a typed letter. A
  // decoded forbidden character is still caught by the check after the conversion.
  const auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii)
    if (is_forbidden_domain_char(c)) return std::nullopt;
  // A host ending in a number must be a valid IPv4 address; otherwise the whole URL fails rather
  // than falling back to a domain.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_ipv6(input);
  for (char c : input)
    if (is_forbidden_host_char(c)) return std::nullopt;
  // Opaque hosts keep their case and spelling; only controls, DEL and non-ASCII bytes are escaped.
  return encode(input, kC0ControlSet);
}

bool is_single_dot(std::string_view s) {
  return s == "." || lower(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
  const auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path segments after the leading slash, dot segments resolved, each segment encoded.
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    const auto segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    // For "a/./b/../c" this gives "/a/c". A final dot segment leaves an empty segment behind, so
    // "a/.." gives "/" and "a/." gives "/a/". Empty input gives one empty segment, so the path is
    // at least "/".
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, kPathSet));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += '/' + s;
  return out;
}

struct Authority {
  std::string username, password;
  std::string_view host;
  std::string_view port;
};

Authority split_authority(std::string_view authority) {
  Authority out;
  // Only the last '@' ends the credentials. Any earlier '@' stays in them and is encoded as "%40"
  // by the userinfo set.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto credentials = authority.substr(0, at);
    const auto colon = credentials.find(':');
    out.username = encode(credentials.substr(0, colon), kUserinfoSet);
    if (colon != std::string_view::npos)
      out.password = encode(credentials.substr(colon + 1), kUserinfoSet);
    authority.remove_prefix(at + 1);
  }
  // The host ends at the first ':' outside brackets.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  // Colons inside the brackets of an IPv6 literal stay part of the host.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  out.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) out.port = authority.substr(colon + 1);
  return out;
}

// An empty text is no port. False for an invalid one.
bool parse_port(std::string_view text, std::optional<std::uint16_t>& port) {
  port.reset();
  if (text.empty()) return true;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the 32-bit value from overflowing. Leading zeros pass, so
    // "0080" is port 80.
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied, so "%zz" and a trailing "%4" stay as
    // written.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<WebUrl> parse_web_url(std::string_view raw) {
  const auto cleaned = clean_input(raw);
  std::string_view input = cleaned;

  const auto colon = input.find(':');
  // A scheme must start with a letter and be followed by ':'. Without one the text is relative,
  // and there is no base to resolve it against.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
  for (char c : input.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

  WebUrl url;
  url.scheme = lower(input.substr(0, colon));
  input.remove_prefix(colon + 1);
  const SchemeInfo* special = special_scheme(url.scheme);
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query come off the end first: neither can hold the other's delimiter before it.
  if (const auto hash = input.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(input.substr(hash + 1), kFragmentSet);
    input = input.substr(0, hash);
  }
  std::optional<std::string_view> raw_query;
  // Because the fragment was cut off first, a '?' after '#' stays in the fragment.
  if (const auto question = input.find('?'); question != std::string_view::npos) {
    raw_query = input.substr(question + 1);
    input = input.substr(0, question);
  }
  if (raw_query) url.query = encode(*raw_query, special ? kSpecialQuerySet : kQuerySet);

  const bool file = url.scheme == "file";
  std::size_t leading_slashes = 0;
  while (leading_slashes < input.size() && is_slash(input[leading_slashes])) ++leading_slashes;

  // Special schemes other than file skip any number of slashes before the authority.
  const bool has_authority = (special && !file) || leading_slashes >= 2;
  if (has_authority) {
    input.remove_prefix(special && !file ? leading_slashes : 2);
    std::size_t end = 0;
    while (end < input.size() && !is_slash(input[end])) ++end;
    const auto authority = split_authority(input.substr(0, end));
    input.remove_prefix(end);

    if (file) {
      // file URLs carry no credentials or port; "localhost" means no host.
      const auto host = authority.host.empty() ? std::optional<std::string>("")
                                               : parse_special_host(authority.host);
      if (!host) return std::nullopt;
      url.host = *host == "localhost" ? "" : *host;
    } else {
      const auto host =
          special ? parse_special_host(authority.host) : parse_opaque_host(authority.host);
      if (!host) return std::nullopt;
      std::optional<std::uint16_t> port;
      if (!parse_port(authority.port, port)) return std::nullopt;
      url.host = *host;
      url.username = authority.username;
      url.password = authority.password;
      if (port && !(special && special->default_port == *port)) url.port = port;
    }
    if (special) {
      // The first character left, if any, is the slash that ended the authority, and it is
      // skipped. An empty remainder still yields the path "/".
      url.path = parse_path(input.empty() ? input : input.substr(1), true);
    } else if (!input.empty()) {
      url.path = parse_path(input.substr(1), false);
    }
  } else if (special) {  // file without an authority
    // Every leading slash goes before the path is read, so "file:/tmp/x" and "file:tmp/x" both
    // give host "" and path "/tmp/x".
    url.host = "";
    url.path = parse_path(input.substr(std::min(leading_slashes, input.size())), true);
  } else if (leading_slashes == 1) {
    // "foo:/a/b" gives no host and the path "/a/b".
    url.path = parse_path(input.substr(1), false);
  } else {
    // With no slash after the scheme, as in "mailto:a b", the rest is kept as one opaque path.
    // Only controls and non-ASCII bytes are escaped.
    url.opaque_path = true;
    url.path = encode(input, kC0ControlSet);
  }
  return url;
}

std::string href(const WebUrl& url) {
  std::string out = url.scheme + ':';
  if (url.host) {
    out += "//";
    // The '@' is written only when a user name or password exists. A password alone still gets the
    // ':', as in "//:pw@host".
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ':' + url.password;
      out += '@';
    }
    out += *url.host;
    if (url.port) out += ':' + std::to_string(*url.port);
  } else if (!url.opaque_path && url.path.size() > 1 && url.path[1] == '/') {
    out += "/.";  // keeps "//" at the start of the path from reading as an authority
  }
  out += url.path;
  if (url.query) out += '?' + *url.query;
  if (url.fragment) out += '#' + *url.fragment;
  return out;
}

std::string href_without_credentials(const WebUrl& url) {
  // The copy leaves the caller's record unchanged; only the written text loses the credentials.
  WebUrl copy = url;
  copy.username.clear();
  copy.password.clear();
  return href(copy);
}

}  // namespace zoravik::updater
