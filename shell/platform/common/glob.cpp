/*
 * Compiles glob patterns into literal, any-one, any-run and class elements over decoded code
 * points, then matches text with a row-by-row reachability table instead of backtracking. Pattern
 * and text are decoded the same way, so a byte that is not valid UTF-8 matches only the same byte.
 * Unless wildcards_cross_slash is set, no wildcard or class matches '/'; only a literal can.
 */
#include "platform/glob.h"

#include "platform/common/code_points.h"

namespace brindlemar {

namespace {

// Reserves one slot per byte, an upper bound, since each character takes at least one byte.
std::vector<char32_t> decode_all(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = code_points::decode_at(text, pos);
    out.push_back(decoded.value);
    pos += decoded.length;
  }
  return out;
}

} // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern, GlobOptions options) {
  const std::vector<char32_t> chars = decode_all(pattern);
  GlobPattern compiled;
  compiled.m_source = std::string(pattern);
  compiled.m_options = options;

  std::size_t i = 0;
  const std::size_t n = chars.size();
  // Takes one class member character, honouring '\'; fails when nothing is left.
  auto member = [&](char32_t &out) {
    // A leading '\' is dropped, so the next character, even ']' or '-', is taken as a member.
    if (i < n && chars[i] == U'\\')
      ++i;
    if (i >= n)
      return false;
    out = chars[i++];
    return true;
  };

  while (i < n) {
    const char32_t c = chars[i++];
    Element element{};
    switch (c) {
    case U'*':
      // A run of stars means no more than one.
      if (!compiled.m_elements.empty() && compiled.m_elements.back().kind == Element::Kind::AnyRun)
        continue;
      element.kind = Element::Kind::AnyRun;
      break;
    case U'?':
      element.kind = Element::Kind::AnyOne;
      break;
    case U'\\':
      if (i >= n)
        return make_error("glob pattern \"" + compiled.m_source + "\" ends in a lone '\\'");
      element.kind = Element::Kind::Literal;
      element.literal = chars[i++];
      break;
    // A ']' right after '[' or '[!' is a member, not the close: "[]a]" has members ']' and 'a'.
    // Example: "[!a-c]" is negated with range a..c, so 'b' is rejected and 'd' accepted.
    case U'[': {
      element.kind = Element::Kind::Class;
      if (i < n && chars[i] == U'!') {
        element.negated = true;
        ++i;
      }
      bool first = true;
      bool closed = false;
      while (i < n) {
        if (chars[i] == U']' && !first) {
          ++i;
          closed = true;
          break;
        }
        first = false;
        char32_t low = 0;
        if (!member(low))
          break;
        char32_t high = low;
        // "a-z" is a range; a '-' before the closing ']' is a member.
        if (i + 1 < n && chars[i] == U'-' && chars[i + 1] != U']') {
          ++i;
          if (!member(high))
            break;
          if (high < low)
            return make_error("glob pattern \"" + compiled.m_source +
                              "\" has a reversed range in a class");
        }
        element.ranges.push_back({low, high});
      }
      if (!closed)
        return make_error("glob pattern \"" + compiled.m_source + "\" has an unclosed '['");
      break;
    }
    default:
      element.kind = Element::Kind::Literal;
      element.literal = c;
      break;
    }
    compiled.m_elements.push_back(std::move(element));
  }
  return compiled;
}

bool GlobPattern::matches_one(const Element &element, char32_t c) const {
  // '/' is refused here for every kind but Literal, so with the option off, "?" and "[!a]" never
  // match it.
  if (c == U'/' && !m_options.wildcards_cross_slash && element.kind != Element::Kind::Literal)
    return false;
  switch (element.kind) {
  case Element::Kind::Literal:
    return c == element.literal;
  case Element::Kind::AnyOne:
    return true;
  case Element::Kind::Class: {
    bool inside = false;
    for (const Range &range : element.ranges)
      inside = inside || (c >= range.first && c <= range.last);
    return inside != element.negated;
  }
  case Element::Kind::AnyRun:
    break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const {
  const std::vector<char32_t> chars = decode_all(text);
  // reach[j]: the elements seen so far match the first j characters. One row per element
  // keeps the work at pattern length times text length, with no backtracking blow-up.
  std::vector<char> reach(chars.size() + 1, 0);
  std::vector<char> next(chars.size() + 1, 0);
  reach[0] = 1;
  for (const Element &element : m_elements) {
    // A run keeps each prefix already reached (zero characters) and extends a reached prefix one
    // character at a time. Example: "a*" on "ab": after 'a' reach is 0,1,0; the run makes it
    // 0,1,1, so the text matches.
    if (element.kind == Element::Kind::AnyRun) {
      next[0] = reach[0];
      for (std::size_t j = 1; j <= chars.size(); ++j) {
        const bool extend =
            next[j - 1] && (m_options.wildcards_cross_slash || chars[j - 1] != U'/');
        next[j] = reach[j] || extend;
      }
    } else {
      // A one-character element shifts reachability one place right wherever its character
      // matches; position zero is never reached.
      next[0] = 0;
      for (std::size_t j = 1; j <= chars.size(); ++j)
        next[j] = reach[j - 1] && matches_one(element, chars[j - 1]);
    }
    reach.swap(next);
  }
  // With no elements, only empty text matches, since only reach[0] starts set.
  return reach[chars.size()] != 0;
}

} // namespace brindlemar
