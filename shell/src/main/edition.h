#pragma once

#include <string>
#include <string_view>

#include "config/embedded_config.h"

namespace brindlemar {

// This program is the qel edition: its own identifier is the one that means "qel".
static_assert(std::string_view(product::kEdition) == "qel");
inline constexpr std::string_view kQelIdentifier = kIdentifier;

// "qel" for exactly the qel identifier, else "full".
std::string expected_edition(std::string_view identifier);

// The qel edition's product name for the edition "qel", the full edition's for any other
// edition text.
std::string product_display_name(std::string_view edition);

} // namespace brindlemar
