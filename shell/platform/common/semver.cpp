/*
 * Parses semantic-version text "major.minor.patch[-pre][+build]" into a SemVer, prints it back,
 * and orders two versions by precedence. parse cuts the core at the first '-' or '+' and the
 * pre-release at the first '+' after that, handing each section to a part parser. Any bad part
 * fails the whole parse. precedence ignores build identifiers.
 */
#include "platform/semver.h"

namespace brindlemar {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c))
      return false;
  }
  return true;
}

// A numeric identifier: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0'))
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks value*10 + digit <= UINT64_MAX before computing it: 18446744073709551615 is accepted,
    // and one more is rejected.
    if (value > (UINT64_MAX - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_identifier(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s) {
    if (!is_identifier_char(c))
      return false;
  }
  return true;
}

// Calls `take` with each dot-separated part of `s`; false as soon as `take` is.
template <class Take> bool for_each_part(std::string_view s, Take take) {
  for (;;) {
    const auto dot = s.find('.');
    // Empty parts reach take as well, e.g. from "1..2" or a trailing dot; every caller rejects
    // them.
    if (!take(s.substr(0, dot)))
      return false;
    if (dot == std::string_view::npos)
      return true;
    s.remove_prefix(dot + 1);
  }
}

bool parse_core(std::string_view s, SemVer &v) {
  std::uint64_t *fields[] = {&v.major, &v.minor, &v.patch};
  std::size_t count = 0;
  const bool ok = for_each_part(s, [&](std::string_view part) {
    const auto number = parse_number(part);
    if (!number || count == 3)
      return false;
    *fields[count++] = *number;
    return true;
  });
  return ok && count == 3;
}

bool parse_pre_release(std::string_view s, std::vector<SemVer::Identifier> &out) {
  return for_each_part(s, [&out](std::string_view part) {
    if (!is_identifier(part))
      return false;
    // Mixed parts like "0a" stay text; all-digit ones must be valid numbers, so "alpha.01" fails.
    if (!all_digits(part)) {
      out.emplace_back(std::string(part));
      return true;
    }
    const auto number = parse_number(part);
    if (number)
      out.emplace_back(*number);
    return number.has_value();
  });
}

bool parse_build(std::string_view s, std::vector<std::string> &out) {
  // Unlike pre-release numbers, build identifiers may have leading zeros ("001").
  return for_each_part(s, [&out](std::string_view part) {
    if (!is_identifier(part))
      return false;
    out.emplace_back(part);
    return true;
  });
}

} // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  const auto core_end = text.find_first_of("-+");
  if (!parse_core(text.substr(0, core_end), v))
    return std::nullopt;
  if (core_end == std::string_view::npos)
    return v;
  auto rest = text.substr(core_end);
  const auto build_begin = rest.find('+');
  // rest starts with '-' or '+'. With no '+', build_begin - 1 wraps to npos and substr takes the
  // rest. "1.2.3-" fails because the empty part is not an identifier.
  if (rest[0] == '-' && !parse_pre_release(rest.substr(1, build_begin - 1), v.pre_release))
    return std::nullopt;
  if (build_begin != std::string_view::npos && !parse_build(rest.substr(build_begin + 1), v.build))
    return std::nullopt;
  return v;
}

// Since parse rejects leading zeros in numbers, printing a parsed version gives back its text.
std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  char separator = '-';
  for (const auto &id : pre_release) {
    out += separator;
    separator = '.';
    if (const auto *number = std::get_if<std::uint64_t>(&id))
      out += std::to_string(*number);
    else
      out += std::get<std::string>(id);
  }
  separator = '+';
  for (const auto &id : build) {
    out += separator;
    separator = '.';
    out += id;
  }
  return out;
}

std::strong_ordering precedence(const SemVer &a, const SemVer &b) {
  if (auto c = a.major <=> b.major; c != 0)
    return c;
  if (auto c = a.minor <=> b.minor; c != 0)
    return c;
  if (auto c = a.patch <=> b.patch; c != 0)
    return c;
  // If either side has no pre-release, the sizes are compared in reverse: 1.0.0 against
  // 1.0.0-alpha gives b size 1 <=> a size 0, which is greater, and two empty lists give equal.
  if (a.pre_release.empty() || b.pre_release.empty())
    return b.pre_release.size() <=> a.pre_release.size(); // a release is above its pre-releases
  // Variants order by alternative first, so numeric identifiers sort below alphanumeric ones;
  // numbers compare as numbers, texts in ASCII order, and a longer list wins a shared prefix.
  return a.pre_release <=> b.pre_release;
}

} // namespace brindlemar
