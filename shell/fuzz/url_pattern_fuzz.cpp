// The URL-pattern compiler and matcher: input [0xFF url]. A pattern compiles the same way
// twice; a URL is matched against it, and against itself as a base. And a pattern written from
// a URL of a special scheme (its scheme, host, port, and its path, query and fragment with the
// pattern syntax escaped) matches that URL whenever it compiles.

#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/url_pattern.h"

using namespace brindlemar;

namespace {

// The pattern syntax escaped; and '#', since a hash written "##x" is "x" (a leading '#' of the
// hash component is dropped, as the leading '?' of the search is).
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("+*?:{}()\\#").find(c) != std::string_view::npos)
      out += '\\';
    out += c;
  }
  return out;
}

void check_self_match(std::string_view text) {
  const auto url = Url::parse(text);
  if (!url || !url->is_special() || !url->host() || url->host()->empty())
    return;
  std::string written = std::string(url->scheme()) + "://" + std::string(*url->host());
  if (url->port())
    written += ":" + std::to_string(*url->port());
  written += escaped(url->pathname());
  if (const auto query = url->query())
    written += "?" + escaped(*query);
  if (const auto fragment = url->fragment())
    written += "#" + escaped(*fragment);
  const auto pattern = UrlPattern::compile(written);
  if (!pattern)
    return;
  fuzz::require(pattern->matches(*url), "a pattern written from a URL does not match it",
                written + " / " + url->href());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto [source, url_text] = fuzz::split_at_ff(fuzz::as_text(data, size));
  check_self_match(source);

  const auto pattern = UrlPattern::compile(source);
  if (pattern) {
    const auto again = UrlPattern::compile(source);
    fuzz::require(again.ok(), "a pattern compiles only once", source);
    for (std::size_t i = 0; i < UrlPattern::kComponentCount; ++i) {
      const auto which = static_cast<UrlPattern::Component>(i);
      fuzz::require(pattern->component(which) == again->component(which),
                    "a pattern compiles to two different patterns", source);
    }
  }
  if (!url_text)
    return 0;
  const auto url = Url::parse(*url_text);
  if (!url)
    return 0;
  if (pattern)
    (void)pattern->matches(*url);
  if (const auto based = UrlPattern::compile(source, url->href()))
    (void)based->matches(*url);
  return 0;
}
