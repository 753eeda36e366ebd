#include <gtest/gtest.h>

#include "updater/update_status.hpp"

namespace zoravik::updater {
namespace {

TEST(UpdateStatusJson, InitialValueHasSevenKeysInOrderWithNulls) {
  EXPECT_EQ(
      to_json(UpdateStatus{}),
      R"({"checking":false,"available":false,"current":"0.0.3","latest":null,"url":null,"notes":null,"error":null})");
}

TEST(UpdateStatusJson, EscapesQuotesAndControlsButKeepsUnicodeAsIs) {
  UpdateStatus status;
  status.available = true;
  status.latest = "0.0.4";
  status.url = "https://example.invalid/z.exe";
  status.notes = "第一行\n\"修复\"\t\x01\\";
  EXPECT_EQ(
      to_json(status),
      "{\"checking\":false,\"available\":true,\"current\":\"0.0.3\",\"latest\":\"0.0.4\","
      "\"url\":\"https://example.invalid/z.exe\",\"notes\":\"第一行\\n\\\"修复\\\"\\t\\u0001\\\\\","
      "\"error\":null}");
}

TEST(SharedUpdateStatus, PoisonedLockRefusesReadsSoUsersFallBack) {
  SharedUpdateStatus shared;
  EXPECT_EQ(shared.status.get(), UpdateStatus{});
  EXPECT_THROW(shared.status.with([](UpdateStatus&) { throw std::runtime_error("writer failed"); }),
               std::runtime_error);
  EXPECT_FALSE(shared.status.get().has_value());
}

}  // namespace
}  // namespace zoravik::updater
