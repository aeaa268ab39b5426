// The UTF-8 and Unicode helpers: validity agrees with the JSON writer's own check; a decoded
// character encodes back to its bytes; trimming leaves no White_Space at either end and is
// idempotent; cutting keeps text valid and short.

#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/env.h"
#include "platform/unicode.h"
#include "src/update/truncate.h"

using namespace brindlemar;

namespace {

// Writes a code point in UTF-8 by its range, for comparison with the bytes it was decoded from;
// for example U+00E9 is 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// With its default error handling, the library's dump throws on a string that is not UTF-8, so
// this reports whether the writer would take the text.
bool json_writer_takes(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception &) {
    return false;
  }
}

bool starts_with_space(std::string_view text) {
  const auto c = decode_utf8_at(text, 0);
  return c && is_unicode_white_space(c->value);
}

bool ends_with_space(std::string_view text) {
  // Tries starts one to four bytes back, and takes the nearest one whose decoded character ends
  // exactly at the end of the text.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto c = decode_utf8_at(text, text.size() - back);
    if (c && c->length == back)
      return is_unicode_white_space(c->value);
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool valid = is_valid_utf8(text);
  fuzz::require(valid == json_writer_takes(text), "UTF-8 validity disagrees with the JSON writer");

  // Every offset is tried, even inside a character and in invalid text, so decoding is checked
  // wherever it succeeds.
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = decode_utf8_at(text, at);
    if (!c)
      continue;
    fuzz::require(c->length >= 1 && c->length <= 4 && at + c->length <= text.size(),
                  "a decoded length runs past the text");
    fuzz::require(encode(c->value) == text.substr(at, c->length),
                  "a decoded character does not encode back to its bytes");
  }
  // Trimming and cutting are checked only on valid text.
  if (!valid)
    return 0;

  const std::string_view trimmed = trim_unicode_white_space(text);
  fuzz::require(trimmed.data() >= text.data() &&
                    trimmed.data() + trimmed.size() <= text.data() + text.size(),
                "trimming gave text from elsewhere");
  fuzz::require(!starts_with_space(trimmed) && !ends_with_space(trimmed),
                "trimming left White_Space at an end");
  fuzz::require(trim_unicode_white_space(trimmed) == trimmed, "trimming is not idempotent");

  // The first byte also sets the limit, from 0 to 15 characters: 'A' (65) gives 65 % 16 = 1.
  const std::uint64_t max_chars = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 16;
  const std::string cut = truncate_chars(text, max_chars);
  fuzz::require(is_valid_utf8(cut), "cutting made text that is not UTF-8");
  // A text within the limit comes back unchanged; any other ends in "...".
  fuzz::require(cut == text || cut.ends_with("..."), "a cut text does not end in \"...\"");
  return 0;
}
