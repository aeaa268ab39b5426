#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindlemar {

// A version by Semantic Versioning 2.0.0.
struct SemVer {
  using Identifier = std::variant<std::uint64_t, std::string>; // numeric or alphanumeric

  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<Identifier> pre_release;
  std::vector<std::string> build;

  // The full grammar: no leading zeros in numeric parts, no empty identifiers, nothing around
  // the version (no "v", no spaces). Numbers past 64 bits are refused.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Same numbers, pre-release and build.
  friend bool operator==(const SemVer &, const SemVer &) = default;
};

// Precedence: build metadata is ignored; a pre-release sorts before its release.
std::strong_ordering precedence(const SemVer &a, const SemVer &b);

} // namespace brindlemar
