/*
 * Checks displayed_reason, which chooses the text shown for an HTTP status. A non-empty server
 * phrase wins even when it differs from the standard one. Otherwise it falls back to the standard
 * phrase for the code, or "<unknown status code>" when the code has none.
 */
#include "updater/http_status.hpp"

#include <gtest/gtest.h>

namespace zoravik::updater {
namespace {

TEST(HttpStatus, DisplayedReason) {
  struct Case {
    int code;
    std::string_view server_phrase;
    std::string_view expected;
  };
  // The lone 0xFF byte is not valid UTF-8, so it is expected to become U+FFFD, encoded as EF BF
  // BD.
  const Case cases[] = {
      {404, "Not Found", "Not Found"},
      {404, "", "Not Found"},
      {404, "Nothing Here", "Nothing Here"},
      {404, "not found", "not found"},  // differs: the server's own wins
      {503, "Service Unavailable", "Service Unavailable"},
      {503, "", "Service Unavailable"},
      {418, "", "I'm a teapot"},
      {599, "", "<unknown status code>"},
      {599, "Network Timeout", "Network Timeout"},
      {499, "", "<unknown status code>"},
      {404, "Nicht gefunden \xFF", "Nicht gefunden \xEF\xBF\xBD"},  // stays valid UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(displayed_reason(c.code, c.server_phrase), c.expected) << c.code;
}

}  // namespace
}  // namespace zoravik::updater
