/*
 * Checks that a Result<int> holds either a value, read by dereferencing, or an error made by
 * make_error whose text comes back unchanged.
 */
#include <gtest/gtest.h>

#include "platform/result.h"

namespace brindlemar {
namespace {

TEST(Result, CarriesValueOrErrorText) {
  Result<int> good = 3;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  Result<int> bad = make_error("no");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error_text(), "no");
}

} // namespace
} // namespace brindlemar
