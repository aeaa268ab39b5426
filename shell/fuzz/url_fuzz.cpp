// The URL parser: input [0xFF base]. An accepted URL serialises to ASCII without controls and,
// outside an opaque path, without spaces; its components put together give its href; and
// parsing the href again gives the same URL.

#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/url.h"

using namespace brindlemar;

namespace {

// The serialisation of the URL from its components, by the standard's serialiser.
std::string serialise(const Url &url) {
  std::string out = std::string(url.scheme()) + ":";
  if (const auto host = url.host()) {
    out += "//";
    if (!url.username().empty() || !url.password().empty()) {
      out += url.username();
      if (!url.password().empty())
        out += ":" + std::string(url.password());
      out += "@";
    }
    out += *host;
    if (url.port())
      out += ":" + std::to_string(*url.port());
  } else if (!url.has_opaque_path() && url.pathname().starts_with("//")) {
    out += "/.";
  }
  out += url.pathname();
  if (const auto query = url.query())
    out += "?" + std::string(*query);
  if (const auto fragment = url.fragment())
    out += "#" + std::string(*fragment);
  return out;
}

void check(const Url &url) {
  const std::string &href = url.href();
  const std::string_view path = url.pathname();
  const std::size_t path_begin = static_cast<std::size_t>(path.data() - href.data());
  for (std::size_t i = 0; i < href.size(); ++i) {
    const auto c = static_cast<unsigned char>(href[i]);
    fuzz::require(c > 0x20 || (c == 0x20 && url.has_opaque_path() && i >= path_begin &&
                               i < path_begin + path.size()),
                  "the href holds a control character or a space outside an opaque path", href);
    fuzz::require(c < 0x7F, "the href is not printable ASCII", href);
  }
  fuzz::require(serialise(url) == href, "the components do not make up the href", href);
  fuzz::require(!url.is_special() || url.host().has_value(), "a special URL has no host", href);

  const auto again = Url::parse(href);
  fuzz::require(again.has_value(), "the href does not parse again", href);
  fuzz::require(again->href() == href, "the href parses to another URL", href);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto [input, base_text] = fuzz::split_at_ff(fuzz::as_text(data, size));
  std::optional<Url> base;
  if (base_text) {
    base = Url::parse(*base_text);
    if (!base)
      return 0;
    check(*base);
  }
  if (const auto url = Url::parse(input, base ? &*base : nullptr))
    check(*url);
  return 0;
}
