/*
 * Tests Url::parse on the public URL conformance data and on a few hand-picked cases. The data is
 * read as raw text and its lone UTF-16 surrogate escapes are rewritten so that nlohmann's parser
 * accepts it. Each case is then parsed against its base, except cases whose input or base host
 * needs the IDNA mapping, which host_needs_idna picks out and leaves out. components turns a
 * parsed URL into the data's field names and shapes so that every field can be compared. The
 * remaining tests cover the overlay's own URLs, port_or_default and resolution against a base.
 */
#include <gtest/gtest.h>

#include "platform/url.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace brindlemar {
namespace {

std::string read_text(const std::string &path) {
  // A missing file gives an empty string. The JSON parse then yields a discarded value, which the
  // test asserts against.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool is_hex4(std::string_view s) {
  if (s.size() < 4)
    return false;
  for (char c : s.substr(0, 4)) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

unsigned hex4(std::string_view s) {
  // Callers check is_hex4 first, because stoul would throw on text that is not hex.
  return static_cast<unsigned>(std::stoul(std::string(s.substr(0, 4)), nullptr, 16));
}

// The data holds a few lone UTF-16 surrogates, which a URL string cannot carry: every caller
// of a URL parser first turns them into U+FFFD. Do the same, since the JSON reader refuses them.
std::string replace_lone_surrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    if (json[i + 1] != 'u' || !is_hex4(json.substr(i + 2))) {
      out.append(json.substr(i, 2));
      ++i;
      continue;
    }
    const unsigned unit = hex4(json.substr(i + 2));
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // A high surrogate immediately followed by an escaped low surrogate forms a valid pair.
    // is_hex4 has already shown that the text up to i+6 exists.
    const bool paired = high && json.substr(i + 6, 2) == "\\u" && is_hex4(json.substr(i + 8)) &&
                        hex4(json.substr(i + 8)) >= 0xDC00 && hex4(json.substr(i + 8)) <= 0xDFFF;
    if (paired) {
      out.append(json.substr(i, 12));
      i += 11;
    } else if (high || low) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(json.substr(i, 6));
      i += 5;
    }
  }
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  // Only these schemes have an authority that the parser treats as a domain, so only they can need
  // the mapping.
  for (std::string_view s : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (s == scheme)
      return true;
  }
  return false;
}

// Whether `text` is "special-scheme://host..." with a host that needs the internationalised
// domain mapping: a non-ASCII code point, raw or percent-encoded, or a label in the "xn--"
// form, whose punycode must be validated. The parser does not carry that mapping.
bool host_needs_idna(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return false;
  // The scheme is everything before the first colon, lower-cased because schemes are
  // case-insensitive.
  std::string scheme(text.substr(0, colon));
  for (char &c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!is_special_scheme(scheme))
    return false;
  auto rest = text.substr(colon + 1);
  const auto authority_begin = rest.find_first_not_of("/\\");
  // A result of 0 means no slash follows the colon, as in "http:example.com". Such input is not
  // left out and is still run.
  if (authority_begin == 0 || authority_begin == std::string_view::npos)
    return false;
  rest = rest.substr(authority_begin);
  // The host ends at the first slash, backslash, '?' or '#', and any user info before the last '@'
  // is removed. A port may remain, but it is ASCII and cannot trigger either test below.
  auto host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos)
    host.remove_prefix(at + 1);
  std::string lowered;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    // A percent escape whose first hex digit is 8 to F encodes a byte of 0x80 or more, as in
    // "%C3", which is part of a non-ASCII code point.
    const bool encoded_high =
        c == '%' && i + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(host[i + 2])) &&
        std::string_view("89abcdefABCDEF").find(host[i + 1]) != std::string_view::npos;
    if (c >= 0x80 || encoded_high)
      return true;
    lowered += static_cast<char>(std::tolower(c));
  }
  // Matches "xn--" at the start or after a dot, in any case; for example "a.XN--abc" counts.
  return lowered.rfind("xn--", 0) == 0 || lowered.find(".xn--") != std::string::npos;
}

// The URL API's shapes of the components, to compare with the data's.
std::string with_prefix(char prefix, std::optional<std::string_view> part) {
  // An absent part and an empty one both give "", as the data's search and hash fields do. A query
  // "full" gives "?full".
  return part && !part->empty() ? prefix + std::string(*part) : std::string();
}

nlohmann::json components(const Url &url) {
  const std::string hostname(url.host().value_or(""));
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  return {
      {"href", url.href()},
      {"protocol", std::string(url.scheme()) + ":"},
      {"username", url.username()},
      {"password", url.password()},
      {"host", port.empty() ? hostname : hostname + ":" + port},
      {"hostname", hostname},
      {"port", port},
      {"pathname", url.pathname()},
      {"search", with_prefix('?', url.query())},
      {"hash", with_prefix('#', url.fragment())},
  };
}

TEST(Url, ConformanceData) {
  const auto text =
      read_text(std::string(BRINDLEMAR_SOURCE_ROOT) + "/shell/tests/data/wpt/urltestdata.json");
  const auto data = nlohmann::json::parse(replace_lone_surrogates(text), nullptr, false);
  ASSERT_FALSE(data.is_discarded());
  ASSERT_TRUE(data.is_array());
  int ran = 0, passed = 0, left_out = 0;
  for (const auto &c : data) {
    // The data mixes string comments with the case objects.
    if (!c.is_object())
      continue; // a comment line
    const std::string input = c.at("input");
    const bool expect_failure = c.value("failure", false);
    SCOPED_TRACE(testing::Message()
                 << "input " << nlohmann::json(input).dump() << " base " << c.at("base").dump());
    // Cases that are left out are counted apart and never enter `ran`.
    if (host_needs_idna(input) ||
        (c.at("base").is_string() && host_needs_idna(c.at("base").get<std::string>()))) {
      ++left_out;
      continue;
    }
    ++ran;
    std::optional<Url> base;
    if (!c.at("base").is_null())
      base = Url::parse(c.at("base").get<std::string>());
    // A base that fails to parse makes the whole case a parse failure, which matches how the data
    // marks such cases.
    const auto url = (c.at("base").is_null() || base) ? Url::parse(input, base ? &*base : nullptr)
                                                      : std::nullopt;
    if (expect_failure) {
      // gtest builds the streamed message only when the assertion fails, and then url holds a
      // value.
      EXPECT_FALSE(url) << "parsed as " << url->href();
      passed += !url;
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed to parse; expected " << c.at("href");
      continue;
    }
    const auto got = components(*url);
    bool same = true;
    // Every field the URL API exposes is compared. at() throws if the case lacks one of them.
    for (const auto &[key, value] : got.items()) {
      if (c.at(key) != value) {
        ADD_FAILURE() << key << ": got " << value << ", expected " << c.at(key);
        same = false;
      }
    }
    passed += same;
  }
  std::printf("URL conformance data: %d cases ran, %d passed, %d left out\n", ran, passed,
              left_out);
}

// The URLs the overlay itself parses: the page's address, its downloads and blob/data URLs.
TEST(Url, OverlayUrls) {
  // A port of nullopt means the parser stored none, which includes the case of a default port
  // written out explicitly.
  const struct {
    std::string_view name;
    std::string_view input;
    bool parses;
    std::string_view href;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
  } kCases[] = {
      {"page address", "http://127.0.0.1:8420/overlay", true, "http://127.0.0.1:8420/overlay",
       "127.0.0.1", 8420},
      {"default port counts as none", "http://127.0.0.1:80/x", true, "http://127.0.0.1/x",
       "127.0.0.1", std::nullopt},
      {"localhost", "http://localhost:8420/", true, "http://localhost:8420/", "localhost", 8420},
      {"blob has no host", "blob:http://127.0.0.1:8420/uuid", true,
       "blob:http://127.0.0.1:8420/uuid", std::nullopt, std::nullopt},
      {"data has no host", "data:text/plain,hi", true, "data:text/plain,hi", std::nullopt,
       std::nullopt},
      {"leading zeros in the port", "http://127.0.0.1:08420/", true, "http://127.0.0.1:8420/",
       "127.0.0.1", 8420},
      {"hex and short IPv4 forms", "http://0x7f.1:8420/", true, "http://127.0.0.1:8420/",
       "127.0.0.1", 8420},
      {"port that is not a number", "http://127.0.0.1:abc/overlay", false, "", std::nullopt,
       std::nullopt},
      {"empty port", "http://127.0.0.1:/overlay", true, "http://127.0.0.1/overlay", "127.0.0.1",
       std::nullopt},
      {"port past 16 bits", "http://127.0.0.1:65536/", false, "", std::nullopt, std::nullopt},
      {"bytes that are not UTF-8", "http://127.0.0.1:8420/\xff", false, "", std::nullopt,
       std::nullopt},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.input);
    ASSERT_EQ(url.has_value(), c.parses);
    if (!url)
      continue;
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
  }
}

TEST(Url, PortOrDefault) {
  // port_or_default gives the written port or the scheme's default. "file" and non-special schemes
  // have no default, and "data:" has no host.
  const struct {
    std::string_view name;
    std::string_view input;
    std::optional<std::uint16_t> port;
  } kCases[] = {
      {"named port", "https://a:8443/", 8443},      {"http default", "http://a/", 80},
      {"named default port", "http://a:80/", 80},   {"wss default", "wss://a/", 443},
      {"file has none", "file:///x", std::nullopt}, {"not special", "foo://a/", std::nullopt},
      {"no host", "data:,x", std::nullopt},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port_or_default(), c.port);
  }
}

TEST(Url, ResolvesAgainstBase) {
  const auto base = Url::parse("http://127.0.0.1:8420/overlay/index.html?x#y");
  ASSERT_TRUE(base);
  // "../" from "/overlay/index.html" leaves "/overlay/" and climbs to "/", giving "/health". The
  // query is replaced and the base's fragment is not carried over.
  const auto health = Url::parse("../health?full", &*base);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->href(), "http://127.0.0.1:8420/health?full");
  EXPECT_EQ(health->pathname(), "/health");
  EXPECT_EQ(health->query(), "full");
  EXPECT_EQ(health->fragment(), std::nullopt);
  EXPECT_TRUE(health->is_special());
  EXPECT_FALSE(health->has_opaque_path());

  // An empty query or fragment is not an absent one.
  const auto empty = Url::parse("?#", &*base);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->href(), "http://127.0.0.1:8420/overlay/index.html?#");
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
}

} // namespace
} // namespace brindlemar
