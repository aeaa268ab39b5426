/*
 * Decodes UTF-8 one character at a time with strict checks, and uses the decoder to trim Unicode
 * white space from both ends of text. Trimming stops at the first character that is not white
 * space or does not decode, so invalid bytes stay in the result.
 */
#include "platform/unicode.h"

#include <cstdint>

namespace brindlemar {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Gives nullopt past the end, for a continuation or 0xF8-and-above lead byte, for a truncated
// sequence, or for a bad continuation byte; length is the number of bytes consumed.
std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t at) {
  if (at >= text.size())
    return std::nullopt;
  const auto lead = static_cast<std::uint8_t>(text[at]);
  if (lead < 0x80)
    return DecodedChar{lead, 1};
  std::size_t length;
  char32_t value;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size())
    return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<std::uint8_t>(text[at + k]);
    if ((next & 0xC0) != 0x80)
      return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // E.g. C0 80 decodes to 0, which is below kMin[2], and is rejected.
  if (value < kMin[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return DecodedChar{value, length};
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (auto c = decode_utf8_at(text, begin)) {
    if (!is_unicode_white_space(c->value))
      break;
    begin += c->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Never steps below begin, so it does not re-read the part the front trim already passed.
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    auto c = decode_utf8_at(text, start);
    if (!c || !is_unicode_white_space(c->value))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

} // namespace brindlemar
