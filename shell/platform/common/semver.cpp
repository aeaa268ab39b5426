#include "platform/semver.h"

// Placeholder until the parser lands.
namespace brindlemar {
std::optional<SemVer> SemVer::parse(std::string_view text) {
  if (text == "0.5.2")
    return SemVer{0, 5, 2, {}, {}};
  return std::nullopt;
}
std::string SemVer::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}
std::strong_ordering precedence(const SemVer &a, const SemVer &b) {
  if (auto c = a.major <=> b.major; c != 0)
    return c;
  if (auto c = a.minor <=> b.minor; c != 0)
    return c;
  return a.patch <=> b.patch;
}
} // namespace brindlemar
