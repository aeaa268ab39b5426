/*
 * Checks SemVer::parse against a table of accepted and rejected texts, and checks that each
 * accepted text prints back unchanged through to_string. It also checks precedence over every
 * ordered pair of a sorted list. A last case shows that build metadata counts for equality but not
 * for precedence.
 */
#include <gtest/gtest.h>

#include "platform/semver.h"

#include <string_view>

namespace brindlemar {
namespace {

// Rejected cases cover the edges of the grammar: leading zeros in numbers, empty parts, stray
// characters, and numbers one past 2^64 - 1.
TEST(SemVer, ParsesTheGrammar) {
  const struct {
    std::string_view name;
    std::string_view text;
    bool parses;
  } kCases[] = {
      {"release", "0.5.2", true},
      {"pre-release and build", "1.0.0-alpha.1+build.5", true},
      {"build only", "1.0.0+20130313144700", true},
      {"build identifiers may have leading zeros", "1.0.0+001.0a", true},
      {"hyphens in identifiers", "1.0.0-x-y-z.--+a-b", true},
      {"leading zero in an alphanumeric identifier", "1.0.0-0a.is.legal", true},
      {"largest 64-bit numbers", "18446744073709551615.0.0-18446744073709551615", true},
      {"leading zero in the core", "01.2.3", false},
      {"two parts", "1.2", false},
      {"four parts", "1.2.3.4", false},
      {"empty", "", false},
      {"empty pre-release", "1.2.3-", false},
      {"leading zero in a numeric pre-release identifier", "1.2.3-01", false},
      {"leading v", "v1.2.3", false},
      {"leading space", " 1.2.3", false},
      {"trailing space", "1.2.3 ", false},
      {"empty build", "1.2.3+", false},
      {"empty identifier", "1.2.3-a..b", false},
      {"empty build identifier", "1.2.3+a.", false},
      {"character outside identifiers", "1.2.3-a_b", false},
      {"second plus", "1.2.3+a+b", false},
      {"core number of 2^64", "18446744073709551616.0.0", false},
      {"pre-release number of 2^64", "1.2.3-18446744073709551616", false},
  };
  // SCOPED_TRACE puts the case name on any failure, since the loop alone cannot tell the cases
  // apart.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto version = SemVer::parse(c.text);
    // ASSERT ends the case on a mismatch, so to_string is never called on a version that failed to
    // parse.
    ASSERT_EQ(version.has_value(), c.parses);
    if (version) {
      EXPECT_EQ(version->to_string(), c.text); // each valid text above is canonical
    }
  }
  const auto v = SemVer::parse("1.0.0-alpha.1+build.5");
  ASSERT_TRUE(v);
  // Pre-release identifiers are a variant: "alpha" stays text and "1" becomes the number 1, which
  // is why "beta.2" sorts below "beta.11" in the next test.
  const std::vector<SemVer::Identifier> pre{std::string("alpha"), std::uint64_t{1}};
  // Build identifiers stay text even when they look numeric: "5" is kept as the string "5".
  const std::vector<std::string> build{"build", "5"};
  // Equality compares all five parts, the build list included.
  EXPECT_EQ(*v, (SemVer{1, 0, 0, pre, build}));
}

TEST(SemVer, Precedence) {
  // Each version is below every one after it.
  const std::string_view kAscending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.9.0",
      "1.10.0",      "2.0.0",         "2.1.1",
  };
  // Every pair is compared, including each version with itself. For i = 4 ("1.0.0-beta.2") and j =
  // 5 ("1.0.0-beta.11"), the expected result is less.
  for (std::size_t i = 0; i < std::size(kAscending); ++i) {
    for (std::size_t j = 0; j < std::size(kAscending); ++j) {
      SCOPED_TRACE(std::string(kAscending[i]) + " against " + std::string(kAscending[j]));
      const auto a = SemVer::parse(kAscending[i]), b = SemVer::parse(kAscending[j]);
      ASSERT_TRUE(a && b);
      // Comparing the two size_t indices with <=> gives a std::strong_ordering, the same type
      // precedence returns, so one EXPECT_EQ covers less, equal and greater.
      EXPECT_EQ(precedence(*a, *b), i <=> j);
    }
  }

  // Build metadata plays no part in precedence, but it does in equality.
  const auto built = SemVer::parse("1.0.0-rc.1+build.7"), other = SemVer::parse("1.0.0-rc.1+b");
  const auto plain = SemVer::parse("1.0.0-rc.1");
  ASSERT_TRUE(built && other && plain);
  // "+build.7" against no build, and against "+b", both tie on precedence.
  EXPECT_EQ(precedence(*built, *plain), std::strong_ordering::equal);
  EXPECT_EQ(precedence(*built, *other), std::strong_ordering::equal);
  // The same versions are unequal once build metadata is compared.
  EXPECT_NE(*built, *plain);
}

} // namespace
} // namespace brindlemar
