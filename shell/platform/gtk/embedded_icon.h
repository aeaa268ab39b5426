#pragma once

#include <span>
#include <string_view>

namespace brindlemar {

// One size of the program's icon: the PNG bytes of a `size` × `size` image.
struct EmbeddedIcon {
  int size;
  std::string_view png;
};

// The program's icon at every size it was drawn at (shell/icons/), smallest first, compiled in
// at build time.
std::span<const EmbeddedIcon> embedded_icons();

} // namespace brindlemar
