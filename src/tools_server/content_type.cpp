/*
 * Decides whether a Content-Type value names JSON by scanning it once with a cursor: a type token,
 * a slash, a subtype token, then parameters checked for shape only. The helpers share a position
 * passed by reference, and each moves it past what it consumes, so the calls follow the grammar
 * from left to right.
 */
#include "tools_server/content_type.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace zoravik::tools_server {
namespace {

bool is_token_char(unsigned char c) {
  // HTTP token characters are letters, digits and these symbols; space, tab, quote, slash, ';' and
  // '=' all end a token.
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads a token at pos; empty when there is none.
std::string_view take_token(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && is_token_char(static_cast<unsigned char>(text[pos]))) ++pos;
  return text.substr(start, pos - start);
}

void skip_spaces(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
}

// Called with pos on the opening quote, it leaves pos just past the closing one. A backslash takes
// the next byte whatever it is, so an escaped quote does not close the string. A string cut off,
// or ending in a lone backslash, fails.
bool skip_quoted_string(std::string_view text, std::size_t& pos) {
  ++pos;  // opening quote
  while (pos < text.size()) {
    const char c = text[pos++];
    if (c == '"') return true;
    if (c == '\\') {
      if (pos == text.size()) return false;
      ++pos;
    }
  }
  return false;
}

// "; name=value" pairs up to the end of the text.
bool parameters_are_well_formed(std::string_view text, std::size_t pos) {
  while (true) {
    skip_spaces(text, pos);
    if (pos == text.size()) return true;
    if (text[pos] != ';') return false;
    ++pos;
    skip_spaces(text, pos);
    if (pos == text.size()) return true;
    if (take_token(text, pos).empty()) return false;
    // The '=' must follow the name directly, with no space around it. A trailing ';' with nothing
    // after it has already been accepted above.
    if (pos == text.size() || text[pos] != '=') return false;
    ++pos;
    if (pos < text.size() && text[pos] == '"') {
      if (!skip_quoted_string(text, pos)) return false;
    } else if (take_token(text, pos).empty()) {
      return false;
    }
  }
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Control bytes, DEL and anything above 0x7E fail the whole value before any parsing.
  const bool printable = std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
  if (!printable) return false;
  std::size_t pos = 0;
  const std::string_view type = take_token(value, pos);
  if (type.empty() || pos == value.size() || value[pos] != '/') return false;
  ++pos;
  const std::string_view subtype = take_token(value, pos);
  if (subtype.empty() || !parameters_are_well_formed(value, pos)) return false;
  if (!iequals(type, "application")) return false;
  // rfind takes the last '+', so "vnd.a+b+json" gives the suffix "json". A subtype without '+'
  // gives an empty suffix, which never equals "json".
  const std::size_t plus = subtype.rfind('+');
  const std::string_view suffix =
      plus == std::string_view::npos ? std::string_view() : subtype.substr(plus + 1);
  // Example: "Application/Problem+JSON; charset=utf-8" passes, while "text/json" fails at the type
  // check above.
  return iequals(subtype, "json") || iequals(suffix, "json");
}

}  // namespace zoravik::tools_server
