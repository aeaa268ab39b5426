#include "platform/bounded_json.h"

#include <algorithm>
#include <string>

namespace brindlemar {

namespace {

// The deepest nesting of '[' and '{' outside strings; stops counting once past `limit`. For
// JSON text this is the document's depth; for anything else it bounds how deep a reader gets
// before it fails.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i; // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

} // namespace

Result<nlohmann::json> parse_bounded_json(std::string_view text, JsonBounds bounds) {
  if (text.size() > bounds.max_bytes)
    return make_error("is larger than " + std::to_string(bounds.max_bytes) + " bytes");
  if (nesting_depth(text, bounds.max_depth) > bounds.max_depth)
    return make_error("nests deeper than " + std::to_string(bounds.max_depth) + " levels");
  // A NUL is never part of JSON text, raw in a string or outside one.
  if (text.find('\0') != std::string_view::npos)
    return make_error("is not JSON");
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded())
    return make_error("is not JSON");
  return document;
}

} // namespace brindlemar
