/*
 * Decodes one code point after another; any undecodable sequence fails the whole string, and empty
 * input passes.
 */
#include "platform/env.h"
#include "platform/unicode.h"

namespace brindlemar {

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    auto c = decode_utf8_at(bytes, at);
    if (!c)
      return false;
    at += c->length;
  }
  return true;
}

} // namespace brindlemar
