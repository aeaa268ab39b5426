#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brindlemar {

// Bounds for JSON text from outside the program (the page, the backend, an update server).
// The reader itself nests without limit, but copying, comparing and writing a document recurse
// once per level, so a deep document would exhaust the stack later; and a huge one keeps the
// reading thread busy. Either is refused before anything parses it.
struct JsonBounds {
  std::size_t max_bytes = std::size_t{1} << 20;
  std::size_t max_depth = 64; // arrays and objects inside each other, the outermost counting 1
};

// Nothing when `text` keeps within `bounds`; otherwise what it exceeds, to follow a subject:
// "is larger than 1048576 bytes", "nests deeper than 64 levels". A text that is not JSON may
// pass; parsing it then fails.
std::optional<std::string> json_bounds_exceeded(std::string_view text, JsonBounds bounds = {});

// The document, when `text` keeps within `bounds` and is JSON; nothing otherwise.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text, JsonBounds bounds = {});

} // namespace brindlemar
