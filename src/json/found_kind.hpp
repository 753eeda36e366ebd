#pragma once
// How the reader names a value it did not expect ("integer `5`", "floating point `1.5`",
// "string \"x\""): the wording of serde-style type errors, which callers match on.
#include <cstdint>
#include <string>
#include <string_view>

namespace zoravik::json {

// The shortest text that reads back as the same double, always with a fraction or an exponent:
// 1.0, 1.5, 1e20, 1.8446744073709552e19, 0.0001, 1e-7, -0.0.
std::string shortest_double_text(double value);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted_for_message(std::string_view text);

}  // namespace zoravik::json
