// Semantic versions: input a [0xFF b]. An accepted version prints as it was written and reads
// back equal; precedence is an order (reflexive, antisymmetric, agrees with equality).

#include <compare>

#include "fuzz/fuzz_support.h"
#include "platform/semver.h"

using namespace brindlemar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto [a_text, b_text] = fuzz::split_at_ff(fuzz::as_text(data, size));
  const auto a = SemVer::parse(a_text);
  if (!a)
    return 0;
  fuzz::require(a->to_string() == a_text, "a version prints otherwise than written", a_text);
  fuzz::require(SemVer::parse(a->to_string()) == *a, "a printed version reads back otherwise",
                a_text);
  fuzz::require(precedence(*a, *a) == std::strong_ordering::equal,
                "a version does not equal itself");
  if (!b_text)
    return 0;
  const auto b = SemVer::parse(*b_text);
  if (!b)
    return 0;
  const auto ab = precedence(*a, *b);
  const auto ba = precedence(*b, *a);
  fuzz::require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "precedence is not antisymmetric",
                *b_text);
  fuzz::require(!(*a == *b) || ab == 0, "equal versions differ in precedence", *b_text);
  return 0;
}
