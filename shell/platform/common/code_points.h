#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/unicode.h"

namespace brindlemar::code_points {

struct Decoded {
  char32_t value;
  std::size_t length; // bytes taken, at least 1
};

// A byte that does not start a well-formed UTF-8 sequence decodes on its own to a value above
// U+10FFFF, so it equals only the same stray byte and is never a real character.
inline constexpr char32_t kStrayByteBase = 0x110000;

// Decodes the character that starts at byte `pos` of `text` (pos < text.size()).
inline Decoded decode_at(std::string_view text, std::size_t pos) {
  if (auto c = decode_utf8_at(text, pos))
    return {c->value, c->length};
  return {kStrayByteBase + static_cast<std::uint8_t>(text[pos]), 1};
}

} // namespace brindlemar::code_points
