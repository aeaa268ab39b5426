/*
 * Checks two pieces of the update path. update_event_payload gives a JSON object whose compact
 * dump lists message, phase and version in key order, with message null when none is given.
 * truncate_chars cuts text to a count of Unicode scalar values, trims white space left at the end
 * of the cut and appends "..." only when something was cut.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/update/truncate.h"
#include "src/update/update_events.h"

namespace brindlemar {
namespace {

TEST(UpdateEvents, PayloadIsCompactWithMembersInKeyOrder) {
  EXPECT_EQ(update_event_payload("downloading", "0.6.0", std::nullopt).dump(),
            R"({"message":null,"phase":"downloading","version":"0.6.0"})");
  EXPECT_EQ(
      update_event_payload("failed", "0.6.0", "the download failed (`x \"y\"`)").dump(),
      R"js({"message":"the download failed (`x \"y\"`)","phase":"failed","version":"0.6.0"})js");
}

TEST(TruncateChars, CountsScalarValuesAndTrimsTheCut) {
  const std::string two_byte_600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i)
      s += "\xC3\xA9"; // é
    return s;
  }();
  // Worked case: with max 6, "abc \n\n def" keeps "abc \n\n"; the trailing space and line feeds
  // are trimmed, giving "abc...". When the whole cut is white space, only "..." is left. Text that
  // fits, such as 600 two-byte characters at max 600, comes back unchanged.
  const struct {
    const char *name;
    std::string text;
    std::uint64_t max;
    std::string expected;
  } kCases[] = {
      {"exactly max", "abcde", 5, "abcde"},
      {"one more", "abcdef", 5, "abcde..."},
      {"two-byte characters count once", two_byte_600, 600, two_byte_600},
      {"cut ends in spaces and line feeds", "abc \n\n def", 6, "abc..."},
      {"cut ends in ideographic space", "ab\xE3\x80\x80\xE3\x80\x80xyz", 4, "ab..."},
      {"cut of white space only", "   abc", 2, "..."},
      {"leading white space stays", "  abcdef", 4, "  ab..."},
      {"zero of empty", "", 0, ""},
      {"zero of text", "a", 0, "..."},
      {"combining mark counts apart", "e\xCC\x81xyz", 1, "e..."},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_chars(c.text, c.max), c.expected);
  }
}

} // namespace
} // namespace brindlemar
