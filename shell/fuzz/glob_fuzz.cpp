// Glob patterns: input pattern [0xFF text]. Patterns compile and match (in both slash modes)
// without fault, and a text with its wildcard characters escaped is a pattern that matches it
// alone, also between two stars.

#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/glob.h"

using namespace brindlemar;

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto [source, text] = fuzz::split_at_ff(fuzz::as_text(data, size));
  for (bool cross : {true, false}) {
    const GlobOptions options{.wildcards_cross_slash = cross};
    if (const auto pattern = GlobPattern::compile(source, options)) {
      (void)pattern->matches(source);
      if (text)
        (void)pattern->matches(*text);
    }
    const std::string_view subject = text.value_or(source);
    const auto literal = GlobPattern::compile(escaped(subject), options);
    fuzz::require(literal.ok(), "an escaped text does not compile", subject);
    fuzz::require(literal->matches(subject), "an escaped text does not match itself", subject);
    fuzz::require(!literal->matches(std::string(subject) + "x"),
                  "an escaped text matches a longer text", subject);
    if (cross) {
      const auto inside = GlobPattern::compile("*" + escaped(subject) + "*", options);
      fuzz::require(inside.ok() && inside->matches("a/" + std::string(subject) + "/b"),
                    "stars around an escaped text do not match it inside another", subject);
    }
  }
  return 0;
}
