#pragma once
#include <string_view>

namespace zoravik::tools_server {

// A Content-Type value that names JSON: printable ASCII and tabs only, a well-formed media type
// whose type is "application" and whose subtype is "json" or ends in "+json" (letter case and
// parameters such as a charset do not matter).
bool is_json_content_type(std::string_view value);

}  // namespace zoravik::tools_server
