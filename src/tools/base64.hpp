#pragma once
// Base64 with the standard alphabet of RFC 4648, padded with '='.
#include <string>
#include <string_view>

namespace zoravik::tools {

std::string base64_encode(std::string_view bytes);

}  // namespace zoravik::tools
