/*
 * Maps an identifier to its edition text, and an edition text to the product name shown.
 */
#include "src/main/edition.h"

namespace brindlemar {

std::string expected_edition(std::string_view identifier) {
  return identifier == kQelIdentifier ? "qel" : "full";
}

std::string product_display_name(std::string_view edition) {
  return edition == "qel" ? product::kQelProductName : product::kFullProductName;
}

} // namespace brindlemar
