#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brindlemar {

// Bounds for JSON text from outside the program (the page, the backend, an update server).
// The reader itself nests without limit, but copying, comparing and writing a document recurse
// once per level, so a deep document would exhaust the stack later; and a huge one keeps the
// reading thread busy. Either is refused before anything parses it.
struct JsonBounds {
  std::size_t max_bytes = std::size_t{1} << 20;
  std::size_t max_depth = 64; // arrays and objects inside each other, the outermost counting 1
};

// The document `text` holds, when it keeps within `bounds` and is one JSON text and nothing
// more (the reader alone would stop at a NUL byte and take what came before). Otherwise what is
// wrong with it, to follow a subject: "is larger than 1048576 bytes", "nests deeper than 64
// levels", "is not JSON".
Result<nlohmann::json> parse_bounded_json(std::string_view text, JsonBounds bounds = {});

} // namespace brindlemar
