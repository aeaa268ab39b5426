/*
 * Checks GlobPattern's compile-then-match behaviour against a table of patterns, options and
 * texts, and checks that malformed patterns fail to compile with the pattern quoted in the error.
 * wildcards_cross_slash decides whether '*', '?' and classes may match '/'; the other cases run
 * with it on.
 */
#include <gtest/gtest.h>

#include "platform/glob.h"

namespace brindlemar {
namespace {

TEST(Glob, MatchesShellStyleWildcards) {
  constexpr GlobOptions kCross{.wildcards_cross_slash = true};
  constexpr GlobOptions kSegment{.wildcards_cross_slash = false};
  // Each row compiles its pattern with its own options and matches it against the text; backslash
  // escapes make '*' and ']' literal, inside a class too.
  const struct {
    std::string_view name;
    std::string_view pattern;
    GlobOptions options;
    std::string_view text;
    bool expected;
  } kCases[] = {
      {"plain label", "overlay", kCross, "overlay", true},
      {"plain label, other text", "overlay", kCross, "overlay2", false},
      {"plain label is case-sensitive", "overlay", kCross, "Overlay", false},
      {"empty pattern", "", kCross, "", true},
      {"empty pattern, some text", "", kCross, "a", false},
      {"star matches nothing", "a*", kCross, "a", true},
      {"star matches a run", "a*z", kCross, "abcz", true},
      {"star needs the rest", "a*z", kCross, "abc", false},
      {"star crosses slash", "https://site/*", kCross, "https://site/a/b?c", true},
      {"star stays in segment", "https://site/*", kSegment, "https://site/a/b", false},
      {"star within segment", "a/*/c", kSegment, "a/b/c", true},
      {"stars in a row", "a**b", kCross, "axxb", true},
      {"many stars backtrack", "*a*a*a*b", kCross, "aaaaaaaaaaaaaaaaaaaaaaaac", false},
      {"question mark", "a?c", kCross, "abc", true},
      {"question mark needs one", "a?c", kCross, "ac", false},
      {"question mark takes a whole character", "a?c", kCross,
       "a\xc3\xa9"
       "c",
       true},
      {"question mark and slash", "a?c", kSegment, "a/c", false},
      {"class", "[abc]x", kCross, "bx", true},
      {"class, not a member", "[abc]x", kCross, "dx", false},
      {"range", "v[0-9]", kCross, "v7", true},
      {"range, outside", "v[0-9]", kCross, "va", false},
      {"negated class", "[!0-9]", kCross, "a", true},
      {"negated class, member", "[!0-9]", kCross, "5", false},
      {"bracket first is a member", "[]a]", kCross, "]", true},
      {"dash last is a member", "[a-]", kCross, "-", true},
      {"class and slash", "[!a]", kSegment, "/", false},
      {"escaped star", "a\\*", kCross, "a*", true},
      {"escaped star is literal", "a\\*", kCross, "ab", false},
      {"escape in class", "[\\]]", kCross, "]", true},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto glob = GlobPattern::compile(c.pattern, c.options);
    // This is an assertion, not an expectation, because glob-> must not be used when compilation
    // failed.
    ASSERT_TRUE(glob.ok()) << glob.error_text();
    EXPECT_EQ(glob->matches(c.text), c.expected);
  }
}

TEST(Glob, RefusesMalformedPatterns) {
  // These are an unclosed class, "[]" (which is unclosed because a leading ']' is a member), an
  // unfinished negation, a reversed range, a trailing backslash and a backslash that ends inside a
  // class.
  for (std::string_view pattern : {"[abc", "[]", "[!", "[z-a]", "abc\\", "[a\\"}) {
    SCOPED_TRACE(pattern);
    const auto glob = GlobPattern::compile(pattern);
    ASSERT_FALSE(glob.ok());
    // The error text has to quote the pattern exactly as it was given.
    EXPECT_NE(glob.error_text().find(std::string(pattern)), std::string::npos);
  }
}

} // namespace
} // namespace brindlemar
