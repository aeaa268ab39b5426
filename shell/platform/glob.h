#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace brindlemar {

struct GlobOptions {
  // When false, '*', '?' and classes never match '/', so a wildcard stays within one path
  // segment. Window labels and the open-URL scope need wildcards that cross '/'.
  bool wildcards_cross_slash = true;
};

// A compiled shell-style wildcard pattern, matched case-sensitively code point by code point:
//   *       any run of characters, the empty run included
//   ?       any one character
//   [...]   one character of the class: members, ranges "a-z", "!" first negates, a "]" first
//           is a member, a "-" first or last is a member
//   \c      the character c itself (also inside a class)
class GlobPattern {
public:
  // Fails on an unclosed class, a reversed range or a trailing '\'.
  static Result<GlobPattern> compile(std::string_view pattern, GlobOptions options = {});

  bool matches(std::string_view text) const;
  const std::string &source() const { return m_source; }
  const GlobOptions &options() const { return m_options; }

private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Element {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

  GlobPattern() = default;
  bool matches_one(const Element &element, char32_t c) const;

  std::string m_source;
  GlobOptions m_options;
  std::vector<Element> m_elements;
};

} // namespace brindlemar
