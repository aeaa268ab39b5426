#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace brindlemar {

// Characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Decodes the UTF-8 scalar value at `text[at]`, giving it and its length in bytes; nothing
// when the bytes there are not UTF-8.
struct DecodedChar {
  char32_t value;
  std::size_t length;
};
std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t at);

// `text` without leading and trailing White_Space characters (valid UTF-8 expected).
std::string_view trim_unicode_white_space(std::string_view text);

} // namespace brindlemar
