#pragma once

#include <string_view>

namespace brindlemar {

// The PNG bytes of the program's icon at its largest size (256 × 256), compiled in at build
// time.
std::string_view embedded_icon_png();

} // namespace brindlemar
