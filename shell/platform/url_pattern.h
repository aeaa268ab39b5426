#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/glob.h"
#include "platform/result.h"
#include "platform/url.h"

namespace brindlemar {

// Errors for valid URL-pattern syntax that this compiler does not carry start with this text;
// every other error means the pattern is malformed.
inline constexpr std::string_view kUrlPatternUnsupported = "unsupported in URL patterns: ";

// A pattern in the constructor-string form of the URL Pattern Standard
// ("http://127.0.0.1:8420/*"), compiled by the standard's parsing and canonicalisation
// rules, for the subset that origin checks need:
//   - scheme, host and port as literal text (an empty or absent port means the default);
//   - literal text and '*' wildcards in the path;
//   - literal text or a lone '*' in the user name, password, query and fragment.
// Named groups (":name"), regular-expression groups ("(...)"), "{...}" groups, modifiers
// ('?', '+', '*' after a wildcard) and wildcards in other components are refused with an
// error that starts with kUrlPatternUnsupported and names what was found. So are host
// names outside ASCII letters, digits, '.', '-' and '_' (other than bracketed IPv6).
class UrlPattern {
public:
  enum Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };
  static constexpr std::size_t kComponentCount = 8;

  // `base_url` fills in what the constructor string leaves out, as the standard's second
  // constructor argument does.
  static Result<UrlPattern> compile(std::string_view input,
                                    std::optional<std::string_view> base_url = std::nullopt);

  bool matches(const Url &url) const;

  const std::string &source() const { return m_source; }
  // A component in the standard's normalised pattern-string form ("*", "127.0.0.1", "/*").
  const std::string &component(Component which) const { return m_pattern_strings[which]; }

private:
  UrlPattern() = default;

  std::string m_source;
  std::array<std::string, kComponentCount> m_pattern_strings;
  // Each component as a glob of its canonical literal text and '*' runs.
  std::array<std::optional<GlobPattern>, kComponentCount> m_matchers;
};

} // namespace brindlemar
