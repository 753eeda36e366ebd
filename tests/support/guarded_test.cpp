/*
 * Checks that with changes the guarded value and reports true. A callback that throws passes its
 * exception on and leaves the value poisoned. After that, get yields nothing and with reports
 * false without running.
 */
#include "support/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zoravik {
namespace {

TEST(Guarded, AnExceptionPoisonsTheLockAndUsersFallBack) {
  Guarded<std::string> value("tray");
  EXPECT_TRUE(value.with([](std::string& v) { v = "close"; }));
  EXPECT_EQ(value.get(), "close");
  EXPECT_THROW(value.with([](std::string&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_TRUE(value.poisoned());
  EXPECT_FALSE(value.get().has_value());
  EXPECT_FALSE(value.with([](std::string& v) { v = "tray"; }));
}

}  // namespace
}  // namespace zoravik
