#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlemar {

// A URL parsed by the WHATWG URL Standard's basic URL parser. Accessors give the serialised
// components in the shapes the standard's URL API uses (without the ':' of the scheme, the
// '?' of the query or the '#' of the fragment).
//
// Hosts of special schemes must be ASCII: the internationalised-domain mapping (non-ASCII
// hosts, raw or percent-encoded, and "xn--" labels, whose punycode it validates) is not
// carried, and such URLs fail to parse. Input that is not UTF-8 fails too.
class Url {
public:
  // Parses `input` against `base` (when given). Nothing when the parser fails.
  static std::optional<Url> parse(std::string_view input, const Url *base = nullptr);

  const std::string &href() const { return m_href; }
  std::string_view scheme() const; // "http"
  std::string_view username() const;
  std::string_view password() const;
  // The serialised host ("127.0.0.1", "[::1]", "example.com"); nothing for URLs without one
  // (blob:, data:, mailto:). An empty host (file:///) is an empty text.
  std::optional<std::string_view> host() const;
  // Nothing when the URL names no port or names its scheme's default port.
  std::optional<std::uint16_t> port() const;
  // The port a connection goes to: the one named, else the scheme's default; nothing when the
  // URL names none and its scheme has no default.
  std::optional<std::uint16_t> port_or_default() const;
  std::string_view pathname() const;
  std::optional<std::string_view> query() const;    // without '?'
  std::optional<std::string_view> fragment() const; // without '#'
  bool has_opaque_path() const { return m_opaque_path; }
  bool is_special() const;

  friend bool operator==(const Url &a, const Url &b) { return a.m_href == b.m_href; }

private:
  friend struct UrlParser; // in url.cpp
  Url() = default;

  // Offsets into m_href, as the standard's URL record serialises.
  std::string m_href;
  std::size_t m_scheme_end = 0; // index of ':'
  std::size_t m_username_begin = 0, m_username_end = 0;
  std::size_t m_password_begin = 0, m_password_end = 0;
  std::size_t m_host_begin = 0, m_host_end = 0;
  bool m_has_host = false;
  std::optional<std::uint16_t> m_port;
  std::size_t m_path_begin = 0, m_path_end = 0;
  std::optional<std::size_t> m_query_begin;    // after '?'
  std::optional<std::size_t> m_fragment_begin; // after '#'
  bool m_opaque_path = false;
};

} // namespace brindlemar
