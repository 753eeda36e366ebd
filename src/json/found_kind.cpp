/*
 * Converts values into the text that reader error messages quote. shortest_double_text turns a
 * double into its shortest round-trip digits and lays them out in plain or exponent form.
 * quoted_for_message decodes UTF-8 text and wraps it in double quotes, escaping as it goes. Both
 * functions are pure and share no state.
 */
#include "json/found_kind.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/utf8.hpp"

namespace zoravik::json {

std::string shortest_double_text(double value) {
  // Zero, NaN and the infinities are answered here because the digit and exponent split below
  // assumes to_chars wrote digits followed by an 'e' and a signed exponent.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e<sign><exp>.
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  const int sci_exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // Examples. 1.5 comes out as "1.5e+00": digits 15, kk 1, k -1, so the second branch writes 1.5.
  // 100 gives digits 1, kk 3, k 2, so the first branch writes 100.0. 1e-7 gives kk -6, which is
  // outside the plain range, so it becomes 1e-7.
  const int kk = sci_exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;        // value = digits * 10^k

  // Plain form is used up to 16 integer digits, and for fractions with at most four zeros after
  // the point. Everything else uses exponent form with exponent kk-1; a single digit gets no
  // point.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::sequence_length(text, i);
    if (n == 0) {  // not reached for validated text; keep the byte visible
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t c = utf8::decode(text, i, n);
    switch (c) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace zoravik::json
