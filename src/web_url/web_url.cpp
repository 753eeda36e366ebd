#include "web_url/web_url.hpp"

#include <unicode/uidna.h>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "support/utf8.hpp"

namespace zoravik::web_url {
namespace {

namespace urls = boost::urls;

// The standard's percent-encode sets, written as the characters that stay as they are.
struct KeepOutside {
  std::string_view extra;  // encoded besides C0 controls, non-ASCII and DEL
  constexpr bool operator()(char c) const {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
    return extra.find(c) == std::string_view::npos;
  }
};
constexpr urls::grammar::lut_chars kC0ControlSet(KeepOutside{""});
constexpr urls::grammar::lut_chars kFragmentSet(KeepOutside{" \"<>`"});
constexpr urls::grammar::lut_chars kQuerySet(KeepOutside{" \"#<>"});
constexpr urls::grammar::lut_chars kSpecialQuerySet(KeepOutside{" \"#<>'"});
constexpr urls::grammar::lut_chars kPathSet(KeepOutside{" \"#<>?^`{}"});
constexpr urls::grammar::lut_chars kUserinfoSet(KeepOutside{" \"#<>?`{}/:;=@[\\]^|"});

// Every set of the URL Standard keeps '%' as it is; Boost.URL's encoder refuses a set that
// keeps '%' (an assertion), so the loop is our own. Bytes one by one: every set encodes all
// non-ASCII bytes, so this is the same as encoding whole code points.
void append_encoded(std::string& out, char c, const urls::grammar::lut_chars& keep) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  if (keep(c)) {
    out.push_back(c);
    return;
  }
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

std::string encode(std::string_view text, const urls::grammar::lut_chars& keep) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) append_encoded(out, c, keep);
  return out;
}

struct SchemeInfo {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};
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

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(int c) {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = to_lower(c);
  return out;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string clean_input(std::string_view input) {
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
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stop growing
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A domain whose last label is a number is an IPv4 address (and must then be a valid one), so
// "0x7f.1" and "127.1" name 127.0.0.1 and "foo.0x" names nothing.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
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

// The address in its shortest form, the first longest run of zero pieces compressed.
std::optional<std::string> parse_ipv6(std::string_view inner) {
  const auto parsed = urls::parse_ipv6_address(urls::string_view(inner.data(), inner.size()));
  if (!parsed) return std::nullopt;
  const auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];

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
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + ']';
}

const UIDNA* idna() {
  // Immutable once open, and safe to share between threads.
  static const UIDNA* const instance = [] {
    UErrorCode error = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                           &error);
  }();
  return instance;
}

// Hyphen and DNS length rules are off for addresses.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Runs one of ICU's UTF-8 IDNA conversions; nullopt on any error but the ignored ones.
template <typename Convert>
std::optional<std::string> run_idna(Convert convert, std::string_view input) {
  std::string out(input.size() * 4 + 64, '\0');
  while (true) {
    UErrorCode error = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto length = convert(idna(), input.data(), static_cast<std::int32_t>(input.size()),
                                out.data(), static_cast<std::int32_t>(out.size()), &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(error) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
}

// Since Unicode 15.1 an "xn--" label must decode to something beyond ASCII ("xn--abc-" would
// otherwise be a second spelling of "abc"); older ICU releases do not check that themselves.
bool punycode_labels_hold_non_ascii(std::string_view ascii_domain) {
  for (const auto label : split(ascii_domain, '.')) {
    if (!label.starts_with("xn--")) continue;
    const auto decoded = run_idna(uidna_labelToUnicodeUTF8, label);
    if (!decoded || is_ascii(*decoded)) return false;
  }
  return true;
}

// The standard's domain-to-ASCII (not strict). A domain of ASCII alone is only lower-cased: its
// "xn--" labels are taken as written, whether or not they decode (browsers do the same), so
// "xn--" and "xn--a" are hosts. Anything else goes through UTS #46 mapping and Punycode with the
// Bidi and joiner rules on, hyphen and DNS length checks off; there every "xn--" label must
// decode, to something beyond ASCII. Node's URL (its own IDNA code) differs: it skips the Bidi
// rule, so it takes "aא.com" and "1א.com", and it decodes the "xn--" labels of an
// ASCII domain, refusing those that do not decode.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::optional<std::string> ascii;
  if (is_ascii(domain)) {
    ascii = lower(domain);
  } else {
    if (!idna()) return std::nullopt;
    ascii = run_idna(uidna_nameToASCII_UTF8, domain);
    if (ascii && !punycode_labels_hold_non_ascii(*ascii)) return std::nullopt;
  }
  if (!ascii || ascii->empty()) return std::nullopt;
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_char)) return std::nullopt;
  return ascii;
}

// `opaque` for the hosts of non-special schemes, which keep their spelling.
std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    if (std::any_of(input.begin(), input.end(), is_forbidden_host_char)) return std::nullopt;
    return encode(input, kC0ControlSet);
  }
  // The bytes the escapes stand for are read as UTF-8; ICU takes ill-formed sequences as
  // U+FFFD, which no host may hold.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) {
  return s == "." || lower(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
  const auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The URL record while it is being read: the path as segments.
struct Record {
  WebUrl url;
  std::vector<std::string> segments;
  bool special = false;
  std::optional<std::uint16_t> default_port;

  void shorten_path() {
    if (url.scheme == "file" && segments.size() == 1 &&
        is_normalized_windows_drive_letter(segments[0]))
      return;
    if (!segments.empty()) segments.pop_back();
  }
};

constexpr int kEof = -1;

// The state machine of the standard's basic URL parser, without a base URL or a state
// override; `pointer` walks bytes (every decision is about an ASCII byte, and the bytes of a
// multi-byte character are always kept together or encoded together).
std::optional<Record> run_parser(const std::string& input) {
  Record r;
  WebUrl& url = r.url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t pointer = 0;

  while (true) {
    const int c = pointer < n ? static_cast<unsigned char>(input[pointer]) : kEof;
    const auto remaining_starts_with = [&](char next) {
      return pointer + 1 < n && input[pointer + 1] == next;
    };
    const bool ends_authority =
        c == kEof || c == '/' || c == '?' || c == '#' || (r.special && c == '\\');
    const auto begin_query = [&] {
      url.query = "";
      state = State::Query;
    };
    const auto begin_fragment = [&] {
      url.fragment = "";
      state = State::Fragment;
    };
    // A file URL's slashes lead on to its host; anything else starts the path.
    const auto file_slash_to = [&](State next) {
      if (c == '/' || c == '\\') {
        state = next;
      } else {
        state = State::Path;
        --pointer;
      }
    };
    switch (state) {
      case State::SchemeStart:
        // Without a scheme an address would need a base URL to resolve against.
        if (!is_alpha(c)) return std::nullopt;
        buffer += to_lower(c);
        state = State::Scheme;
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(c);
          break;
        }
        if (c != ':') return std::nullopt;
        url.scheme = std::move(buffer);
        buffer.clear();
        if (const auto* info = special_scheme(url.scheme)) {
          r.special = true;
          r.default_port = info->default_port;
        }
        if (url.scheme == "file") {
          state = State::File;
        } else if (r.special) {
          state = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with('/')) {
          state = State::PathOrAuthority;
          ++pointer;
        } else {
          url.opaque_path = true;
          state = State::OpaquePath;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Only the last '@' ends the credentials; earlier ones belong to them.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, kUserinfoSet);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;  // credentials, no host
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;  // a port without a host
          auto host = parse_host(buffer, !r.special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (ends_authority) {
          --pointer;
          if (r.special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !r.special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_authority) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;  // leading zeros allowed, any number of them
            for (const char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              if (value > 65535) return std::nullopt;
            }
            const auto port = static_cast<std::uint16_t>(value);
            if (r.default_port != port) url.port = port;
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.host = "";
        file_slash_to(State::FileSlash);
        break;

      case State::FileSlash:
        file_slash_to(State::FileHost);
        break;

      case State::FileHost:
        // Everything up to the path is the host: credentials and ports have no place here, and
        // the host reader refuses their '@' and ':'.
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;  // "file://C:/x": the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            url.host = *host == "localhost" ? "" : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (r.special) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (r.special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            r.shorten_path();
            if (!slash) r.segments.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) r.segments.emplace_back();
          } else {
            if (url.scheme == "file" && r.segments.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            r.segments.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), kPathSet);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c == ' ' && (remaining_starts_with('?') || remaining_starts_with('#'))) {
          // The path never ends in a plain space: without its query and fragment, the
          // serialisation would lose that space to the trimming of the next read.
          url.path += "%20";
        } else if (c != kEof) {
          append_encoded(url.path, static_cast<char>(c), kC0ControlSet);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          *url.query += encode(buffer, r.special ? kSpecialQuerySet : kQuerySet);
          buffer.clear();
          if (c == '#') {
            begin_fragment();
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<char>(c), kFragmentSet);
        break;
    }
    if (pointer >= n) break;
    ++pointer;
  }
  return r;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<WebUrl> parse_web_url(std::string_view input) {
  // The standard reads Unicode text; bytes that are not UTF-8 are no address of ours.
  if (!utf8::is_valid(input)) return std::nullopt;
  auto record = run_parser(clean_input(input));
  if (!record) return std::nullopt;
  WebUrl url = std::move(record->url);
  if (!url.opaque_path) {
    for (const auto& segment : record->segments) url.path += '/' + segment;
  }
  return url;
}

std::string href(const WebUrl& url) {
  std::string out = url.scheme + ':';
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ':' + url.password;
      out += '@';
    }
    out += *url.host;
    if (url.port) out += ':' + std::to_string(*url.port);
  } else if (!url.opaque_path && url.path.starts_with("//")) {
    out += "/.";  // keeps "//" at the start of the path from reading as an authority
  }
  out += url.path;
  if (url.query) out += '?' + *url.query;
  if (url.fragment) out += '#' + *url.fragment;
  return out;
}

std::string href_without_credentials(const WebUrl& url) {
  WebUrl copy = url;
  copy.username.clear();
  copy.password.clear();
  return href(copy);
}

}  // namespace zoravik::web_url
