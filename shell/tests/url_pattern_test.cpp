/*
 * Tests the UrlPattern compiler on hand-written cases and on the public conformance data. Each
 * case compiles a pattern and then checks either its normalised components or whether URLs from
 * Url::parse match it. Refusals come in two kinds, told apart by is_unsupported: syntax outside
 * the supported subset, whose message starts with kUrlPatternUnsupported, and malformed patterns,
 * whose message does not. The conformance test keeps only the cases the compiler can take and
 * checks each one through conformance_failure, counting how many ran, passed and were skipped.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/url_pattern.h"

namespace brindlemar {
namespace {

// This prefix check is the only thing that tells "outside the subset" from "malformed". The
// conformance test skips the first kind and fails on the second, so any message for unsupported
// syntax must start with kUrlPatternUnsupported.
bool is_unsupported(const Error &error) {
  return error.message.starts_with(kUrlPatternUnsupported);
}

// An input that Url::parse refuses counts as no match rather than as an error. A case that expects
// false therefore also passes when the input itself cannot be parsed. When `base` is given, a
// relative input is resolved against it first.
bool matches(const UrlPattern &pattern, std::string_view input, const Url *base = nullptr) {
  const auto url = Url::parse(input, base);
  return url && pattern.matches(*url);
}

// The pattern fixes the scheme, the host and port 8420, and leaves every other component as a
// wildcard. That is why user info, query and fragment still match, while "localhost", port 8421 or
// no port at all do not.
TEST(UrlPattern, LoopbackOriginPatternsMatchTheirPortAndAnyPath) {
  const auto pattern = UrlPattern::compile("http://127.0.0.1:8420/*");
  ASSERT_TRUE(pattern.ok()) << pattern.error_text();
  const struct {
    std::string_view name;
    std::string_view url;
    bool expected;
  } kCases[] = {
      {"the overlay page", "http://127.0.0.1:8420/overlay", true},
      {"root", "http://127.0.0.1:8420/", true},
      {"no path written", "http://127.0.0.1:8420", true},
      {"deep path, query and fragment", "http://127.0.0.1:8420/a/b?c=d#e", true},
      {"user name", "http://u:p@127.0.0.1:8420/", true},
      {"another port", "http://127.0.0.1:8421/overlay", false},
      {"default port", "http://127.0.0.1/overlay", false},
      {"host name instead of address", "http://localhost:8420/overlay", false},
      {"another address", "http://127.0.0.2:8420/overlay", false},
      {"https", "https://127.0.0.1:8420/overlay", false},
      {"web socket", "ws://127.0.0.1:8420/overlay", false},
      {"host only as a path", "file:///127.0.0.1:8420/", false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(*pattern, c.url), c.expected);
  }
}

// These cases show that compile normalises a pattern the way the URL parser normalises a URL. For
// example, ":0080" is read as 80, which is http's default, so the port becomes empty; ":443" is
// kept under http because it is only https's default. A component left unwritten becomes "*",
// while a query written as a bare "?" becomes "", which matches only an empty query.
TEST(UrlPattern, NormalisesComponentsAsTheStandardDoes) {
  const struct {
    std::string_view name;
    std::string_view pattern;
    UrlPattern::Component component;
    std::string_view expected;
  } kCases[] = {
      {"scheme lower-cased", "HTTP://example.com/", UrlPattern::Protocol, "http"},
      {"host lower-cased", "http://EXAMPLE.com/", UrlPattern::Hostname, "example.com"},
      {"IPv4 number forms", "http://0x7f.1/", UrlPattern::Hostname, "127.0.0.1"},
      {"default port dropped", "http://example.com:80/", UrlPattern::Port, ""},
      {"default port with leading zeros", "http://example.com:0080/", UrlPattern::Port, ""},
      {"default port of a scheme in capitals", "HTTPS://example.com:443/", UrlPattern::Port, ""},
      {"another scheme's default port kept", "http://example.com:443/", UrlPattern::Port, "443"},
      {"web socket default port", "wss://example.com:443/", UrlPattern::Port, ""},
      {"no default port without a special scheme", "foo://example.com:80/", UrlPattern::Port, "80"},
      {"leading zeros dropped", "http://example.com:08420/", UrlPattern::Port, "8420"},
      {"no port is the default", "http://example.com/", UrlPattern::Port, ""},
      {"empty port is the default", "http://example.com:/", UrlPattern::Port, ""},
      {"path dot segments", "http://example.com/a/../b/*", UrlPattern::Pathname, "/b/*"},
      {"path percent-encoded", "http://example.com/a b", UrlPattern::Pathname, "/a%20b"},
      {"no path written", "http://example.com", UrlPattern::Pathname, "*"},
      {"no query written", "http://example.com/", UrlPattern::Search, "*"},
      {"empty query written", "http://example.com/?", UrlPattern::Search, ""},
      {"user name unwritten", "http://example.com/", UrlPattern::Username, "*"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.error_text();
    EXPECT_EQ(pattern->component(c.component), c.expected);
  }
}

// A pattern written from a URL matches that URL, whichever port it names.
TEST(UrlPattern, PatternOfAUrlMatchesIt) {
  const struct {
    std::string_view pattern;
    std::string_view url;
    bool expected;
  } kCases[] = {
      {"http://a:443/x", "http://a:443/x", true}, {"http://a:443/x", "http://a/x", false},
      {"https://a:443/x", "https://a/x", true},   {"https://a:0443/x", "https://a/x", true},
      {"http://a:80/x", "http://a/x", true},      {"http://a:080/x", "http://a:80/x", true},
      {"https://a:80/x", "https://a:80/x", true}, {"ws://a:443/x", "ws://a:443/x", true},
      {"ftp://a:21/x", "ftp://a/x", true},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + std::string(c.url));
    const auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.error_text();
    EXPECT_EQ(matches(*pattern, c.url), c.expected);
  }
}

// A "*" may span slashes, but the literal text around it must still appear. "/a/z" fails because
// the pattern needs "/a/" followed by something and then "/z".
TEST(UrlPattern, WildcardsInThePathMatchAnyRunIncludingSlashes) {
  const auto pattern = UrlPattern::compile("https://example.com/a/*/z");
  ASSERT_TRUE(pattern.ok()) << pattern.error_text();
  EXPECT_TRUE(matches(*pattern, "https://example.com/a/b/z"));
  EXPECT_TRUE(matches(*pattern, "https://example.com/a/b/c/z"));
  EXPECT_FALSE(matches(*pattern, "https://example.com/a/z"));
  EXPECT_FALSE(matches(*pattern, "https://example.com/a/b/y"));

  // A relative pattern takes its scheme, host and port from the base. The base's own path
  // "/ignored" is replaced, so the host stays fixed at example.com and example.org fails.
  const auto with_base = UrlPattern::compile("/docs/*", "https://example.com/ignored");
  ASSERT_TRUE(with_base.ok()) << with_base.error_text();
  EXPECT_TRUE(matches(*with_base, "https://example.com/docs/x"));
  EXPECT_FALSE(matches(*with_base, "https://example.org/docs/x"));
}

// Each pattern must be refused with the unsupported prefix, and its message must contain the third
// column. Note that "(.*)" is refused as a regular-expression group even though it means the same
// as a wildcard, and "**" is reported as a modifier.
TEST(UrlPattern, RefusesSyntaxOutsideTheSubsetByName) {
  const struct {
    std::string_view name;
    std::string_view pattern;
    std::string_view named_in_error;
  } kCases[] = {
      {"named group", "http://example.com/:id", "named group ':id'"},
      {"regular-expression group", "http://example.com/(\\d+)", "regular-expression group"},
      {"regular expression that is a wildcard", "http://example.com/(.*)",
       "regular-expression group"},
      {"modifier after a wildcard", "http://example.com/*?", "modifier"},
      {"repeated wildcard", "http://example.com/**", "modifier"},
      {"brace group", "http://example.com/{a}", "'{...}' group"},
      {"optional brace group", "http://example.com/{a}?", "'{...}' group"},
      {"wildcard in the host", "http://*.example.com/", "wildcard in the hostname"},
      {"wildcard in the port", "http://example.com:*/", "wildcard in the port"},
      {"wildcard in the scheme", "http*://example.com/", "wildcard in the protocol"},
      {"wildcard within the query", "http://example.com/?a=*", "wildcard in the search"},
      {"non-ASCII host", "http://caf\xc3\xa9.example/", "host name character"},
      {"port with letters", "http://example.com:84x0/", "port"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_FALSE(pattern.ok());
    EXPECT_TRUE(is_unsupported(pattern.error())) << pattern.error_text();
    EXPECT_NE(pattern.error_text().find(c.named_in_error), std::string::npos)
        << pattern.error_text();
  }
}

// A malformed pattern must fail without the unsupported prefix, so the conformance test counts it
// as a real failure instead of skipping it.
TEST(UrlPattern, RefusesMalformedPatterns) {
  const struct {
    std::string_view name;
    std::string_view pattern;
  } kCases[] = {
      {"no scheme and no base", "/overlay"},
      {"unclosed group", "http://example.com/{a"},
      {"trailing backslash", "http://example.com/a\\"},
      {"port out of range", "http://example.com:65536/"},
      {"not a host", "http://1.2.3.256/"},
      {"not UTF-8", "http://example.com/\xff"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_FALSE(pattern.ok());
    EXPECT_FALSE(is_unsupported(pattern.error())) << pattern.error_text();
  }
  // A base that is not itself a URL also makes the compile fail.
  EXPECT_FALSE(UrlPattern::compile("/overlay", "not a url").ok());
}

// conformance_failure casts each index to a Component and uses the name at that same index as the
// JSON key. This order therefore has to follow the Component numbering.
constexpr const char *kComponentNames[UrlPattern::kComponentCount] = {
    "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

// One conformance case whose pattern compiled or failed as malformed: what differs from the
// expected result, or nothing.
std::optional<std::string> conformance_failure(const nlohmann::json &entry,
                                               const Result<UrlPattern> &pattern, bool has_base) {
  // A missing "expected_obj" reads as null. The string "error" means the pattern is expected to
  // fail, and unsupported refusals never get here because the caller skips them.
  const auto expected_obj = entry.value("expected_obj", nlohmann::json());
  if (expected_obj == "error")
    return pattern.ok() ? std::optional<std::string>("compiled, but the pattern is malformed")
                        : std::nullopt;
  if (!pattern.ok())
    return pattern.error_text();
  // For each component, the expected value comes from expected_obj if it is listed there.
  // Otherwise it is "" if the component is in exactly_empty_components, or "*" when there is no
  // base. With a base and no listing, the component is not checked at all.
  const auto empty = entry.value("exactly_empty_components", nlohmann::json::array());
  for (std::size_t i = 0; i < UrlPattern::kComponentCount; ++i) {
    std::optional<std::string> expected;
    if (expected_obj.is_object() && expected_obj.contains(kComponentNames[i]))
      expected = expected_obj[kComponentNames[i]].get<std::string>();
    else if (std::find(empty.begin(), empty.end(), kComponentNames[i]) != empty.end())
      expected = "";
    else if (!has_base) // with a base, unlisted components come from it
      expected = "*";
    const std::string &actual = pattern->component(static_cast<UrlPattern::Component>(i));
    // Only the first component that differs is reported.
    if (expected && actual != *expected)
      return std::string(kComponentNames[i]) + " is \"" + actual + "\"";
  }
  // A case without inputs or an expected match checks the components only.
  if (!entry.contains("inputs") || !entry.contains("expected_match"))
    return std::nullopt;
  const auto &inputs = entry["inputs"];
  std::optional<Url> input_base;
  // A second input is the base for the first. If that base fails to parse, `matched` is false and
  // the pattern is never tried.
  if (inputs.size() == 2)
    input_base = Url::parse(inputs[1].get<std::string>());
  const bool matched =
      (inputs.size() < 2 || input_base) &&
      matches(*pattern, inputs[0].get<std::string>(), input_base ? &*input_base : nullptr);
  // expected_match is null when no match is expected. A mismatch is therefore exactly when
  // `matched` equals is_null(); for example, a match against a null expectation reports "matched".
  if (matched == entry["expected_match"].is_null())
    return matched ? "matched" : "did not match";
  return std::nullopt;
}

// The public URL Pattern conformance data, for the cases this compiler covers: constructor
// strings (with a base URL string or none, without options) and inputs given as strings.
// A case whose pattern the compiler refuses as unsupported is skipped; any other difference
// from the expected result fails.
TEST(UrlPattern, ConformanceData) {
  const std::string path =
      std::string(BRINDLEMAR_SOURCE_ROOT) + "/shell/tests/data/wpt/urlpatterntestdata.json";
  std::ifstream file(path);
  ASSERT_TRUE(file) << path;
  std::stringstream text;
  text << file.rdbuf();
  // With exceptions turned off, bad JSON yields a discarded value. That value is not an array, so
  // the next assertion stops the test.
  const auto data = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(data.is_array());

  int ran = 0, passed = 0, skipped = 0;
  for (const auto &entry : data) {
    const auto &args = entry["pattern"];
    // In scope means one or two string arguments, a pattern and an optional base. An object
    // pattern or an options argument puts a case out of scope, and so does any input that is not a
    // string or more than two inputs.
    bool in_scope = args.is_array() && !args.empty() && args.size() <= 2 && args[0].is_string() &&
                    (args.size() == 1 || args[1].is_string());
    if (entry.contains("inputs")) {
      in_scope = in_scope && entry["inputs"].size() <= 2;
      for (const auto &input : entry["inputs"])
        in_scope = in_scope && input.is_string();
    }
    std::optional<std::string> base;
    if (in_scope && args.size() == 2)
      base = args[1].get<std::string>();
    // The placeholder error for an out-of-scope case is never examined, because the next condition
    // tests !in_scope first.
    const auto pattern = in_scope ? UrlPattern::compile(args[0].get<std::string>(), base)
                                  : Result<UrlPattern>(make_error(""));
    if (!in_scope || (!pattern.ok() && is_unsupported(pattern.error()))) {
      ++skipped;
      continue;
    }
    ++ran;
    if (const auto failure = conformance_failure(entry, pattern, base.has_value()))
      ADD_FAILURE() << entry.dump() << "\n  " << *failure;
    else
      ++passed;
  }
  std::cout << "URL pattern conformance cases: " << ran << " ran, " << passed << " passed, "
            << skipped << " skipped\n";
  // Fails if every case was skipped, which would otherwise pass without checking anything.
  EXPECT_GT(ran, 0);
}

} // namespace
} // namespace brindlemar
