#pragma once

#include <optional>

#include "platform/app_context.h"

namespace brindlemar {

// The desktop's large-icon size in pixels; 0 or less when it gives none.
int large_icon_metric();

// The program's own icon (embedded in the executable) decoded at `size` × `size`, as straight
// (not premultiplied) RGBA. Nothing when `size` is not positive or decoding fails.
std::optional<Image> load_embedded_icon(int size);

// The default window icon for a large-icon metric: the embedded icon at that size, or at 32
// when the metric is 0 or less. Nothing when it cannot be loaded.
std::optional<Image> load_default_window_icon(int metric);

// The same for the desktop's own metric.
std::optional<Image> load_default_window_icon();

} // namespace brindlemar
