/*
 * Requests a 32-pixel embedded icon, because the metric here is 0, and loading yields no image.
 */
#include "platform/icon.h"

namespace brindlemar {

int large_icon_metric() { return 0; }
std::optional<Image> load_embedded_icon(int) { return std::nullopt; }

std::optional<Image> load_default_window_icon() {
  int size = large_icon_metric();
  return load_embedded_icon(size > 0 ? size : 32);
}

} // namespace brindlemar
