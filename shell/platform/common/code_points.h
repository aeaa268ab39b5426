#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  const Decoded stray{kStrayByteBase + lead, 1};
  if (lead < 0x80)
    return {lead, 1};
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
    return stray;
  }
  if (pos + length > text.size())
    return stray;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<std::uint8_t>(text[pos + k]);
    if ((next & 0xC0) != 0x80)
      return stray;
    value = (value << 6) | (next & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMin[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return stray;
  return {value, length};
}

} // namespace brindlemar::code_points
