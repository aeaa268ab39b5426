/*
 * Cuts UTF-8 text to at most `max_chars` code points, counting an undecodable byte as one, then
 * drops a cut text's trailing white space and appends the ellipsis. Text that already fits comes
 * back whole, with no ellipsis.
 */
#include "src/update/truncate.h"

#include "platform/unicode.h"

namespace brindlemar {

std::string truncate_chars(std::string_view text, std::uint64_t max_chars,
                           std::string_view ellipsis) {
  std::size_t at = 0;
  for (std::uint64_t count = 0; count < max_chars && at < text.size(); ++count) {
    auto c = decode_utf8_at(text, at);
    at += c ? c->length : 1;
  }
  if (at >= text.size())
    return std::string(text);
  std::string_view cut = text.substr(0, at);
  // Trailing white space only; leading white space stays as it is.
  while (!cut.empty()) {
    std::size_t start = cut.size() - 1;
    // Steps back over 10xxxxxx continuation bytes to the first byte of the last code point. For
    // example, "ab cd" cut at 3 gives "ab ", which loses its space and becomes "ab...".
    while (start > 0 && (static_cast<unsigned char>(cut[start]) & 0xC0) == 0x80)
      --start;
    auto c = decode_utf8_at(cut, start);
    if (!c || !is_unicode_white_space(c->value))
      break;
    cut = cut.substr(0, start);
  }
  return std::string(cut) + std::string(ellipsis);
}

} // namespace brindlemar
