#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlemar {

// Decodes one complete Brotli stream (RFC 7932). Nothing for a damaged or truncated stream, or
// one followed by extra bytes.
std::optional<std::string> brotli_decode(std::string_view compressed);

} // namespace brindlemar
