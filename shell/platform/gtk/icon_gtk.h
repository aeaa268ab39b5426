#pragma once

#include <optional>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/app_context.h"
#include "platform/gtk/gobject_ptr.h"

namespace brindlemar {

// The desktop's large-icon size in pixels; 0 or less when it gives none.
int large_icon_metric();

// The program's own icon (embedded in the executable) decoded at `size` × `size`, as straight
// (not premultiplied) RGBA: the image drawn at that size, else the next larger one (or the
// largest) scaled. Nothing when `size` is not positive or decoding fails.
std::optional<Image> load_embedded_icon(int size);

// The default window icon for a large-icon metric: the embedded icon at that size, or at 32
// when the metric is 0 or less. Nothing when it cannot be loaded.
std::optional<Image> load_default_window_icon(int metric);

// The same for the desktop's own metric.
std::optional<Image> load_default_window_icon();

// What a window carries: the embedded icon at every size it was drawn at, smallest first, with
// `icon` in place of the one of its size, or among them when none has its size. An `icon`
// whose pixels do not fill its size is left out.
std::vector<Image> window_icon_list(const Image &icon);

// The image as a pixbuf; nothing when its pixels do not fill its size.
GObjectPtr<GdkPixbuf> to_pixbuf(const Image &image);

} // namespace brindlemar
