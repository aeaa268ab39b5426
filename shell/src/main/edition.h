#pragma once

#include <string>
#include <string_view>

namespace brindlemar {

inline constexpr std::string_view kQelIdentifier = "com.brindlemar.qel";

// "qel" for exactly the qel identifier, else "full".
std::string expected_edition(std::string_view identifier);

// "Brindlemar Qel" for the edition "qel", "Brindlemar" for any other edition text.
std::string product_display_name(std::string_view edition);

} // namespace brindlemar
