// The address reader on any bytes: it never crashes, and whatever it accepts it writes in a form
// that reads back to the very same address (the policy and the update check rely on one reading).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web_url/web_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoravik::web_url;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = parse_web_url(input);
  if (!url) return 0;
  const auto again = parse_web_url(href(*url));
  if (!again || *again != *url) __builtin_trap();
  return 0;
}
